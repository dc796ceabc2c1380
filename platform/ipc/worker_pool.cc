/*
 * Pool threads loop in work(), sharing a queue and a stop flag, both guarded by mutex_. submit()
 * queues a task and wakes one thread; shutdown sets the flag, wakes them all and joins. Tasks run
 * with the mutex released, so a slow one doesn't block submit().
 */
#include "platform/ipc/worker_pool.h"

namespace zelkakiv::ipc {

WorkerPool::WorkerPool(std::size_t threads, ThreadPriority priority) {
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, priority] {
      setThisThreadPriority(priority);
      work();
    });
  } catch (...) {  // any failure: the threads started are stopped first
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The destructor won't run after this constructor throws, and destroying a joinable
    // std::thread calls std::terminate.
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Tested before the queue is, so stopping wins over waiting tasks.
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The task answers for itself; the pool goes on.
    }
  }
}

}  // namespace zelkakiv::ipc
