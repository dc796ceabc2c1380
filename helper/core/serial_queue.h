// The helper's one ordering device: a serial work queue (one worker thread, a
// first-in, first-out task list, and tasks due at a later time). Submitting never
// blocks and never runs the task on the caller's thread; tasks run one at a time,
// in submission order. Nothing here throws once the queue exists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zelkakiv {

inline constexpr std::string_view kOperationsQueueLabel = "com.zelkaaudio.kiv.helper.operations";

class SerialQueue {
 public:
  using Task = std::function<void()>;

  explicit SerialQueue(std::string label);
  // Runs every task already submitted, then stops the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const noexcept { return label_; }

  // Appends a task. A task that throws is contained: the queue goes on.
  void async(Task task);

  // Runs task on the worker once delay has passed: after the task running
  // then, before any still waiting. One not yet due when the queue is
  // destroyed is dropped.
  void after(std::chrono::milliseconds delay, Task task);

  // Blocks the caller until no task is running, then runs fn while the worker
  // is held back, so fn never interleaves with a task. Used for the exit, which
  // must never cut an operation off half-way.
  void runBetweenTasks(const std::function<void()>& fn);

 private:
  void work();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, Task> timed_;
  bool stopping_ = false;
  std::mutex running_;  // held by the worker for the whole of each task
  std::thread worker_;
};

// The process-wide queue every HelperService shares. Created on first use and
// never destroyed: the process may end from inside one of its tasks.
SerialQueue& operationsQueue();

}  // namespace zelkakiv
