// A fixed number of threads taking tasks first in, first out, so that slow
// work (judging a connecting process, decoding a large request) never holds up
// the event loop that submits it. Submitting never blocks; the destructor
// drops what has not started and waits for what has. A task that throws is
// contained. Nothing here throws once the pool exists.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/thread_priority.h"

namespace zelkakiv::ipc {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Raises std::system_error when a thread cannot be started.
  explicit WorkerPool(std::size_t threads, ThreadPriority priority = ThreadPriority::normal);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Task task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelkakiv::ipc
