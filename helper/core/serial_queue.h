// The helper's one ordering device: a serial work queue (one worker thread, a
// first-in, first-out task list) and a one-shot delayed task. Submitting never
// blocks and never runs the task on the caller's thread; tasks run one at a time,
// in submission order. Nothing here throws once the queue exists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
  bool stopping_ = false;
  std::mutex running_;  // held by the worker for the whole of each task
  std::thread worker_;
};

// The process-wide queue every HelperService shares. Created on first use and
// never destroyed: the process may end from inside one of its tasks.
SerialQueue& operationsQueue();

// Runs task once, on a thread of its own, after delay.
void runAfter(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace zelkakiv
