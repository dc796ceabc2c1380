#include "helper/core/serial_queue.h"

#include <pthread.h>

#include <utility>

namespace zelkakiv {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { work(); });
  // Thread names are limited to 15 bytes; the label's tail is the telling part.
  const std::string shortName = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  ::pthread_setname_np(worker_.native_handle(), shortName.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::after(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    timed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::runBetweenTasks(const std::function<void()>& fn) {
  std::lock_guard hold(running_);
  fn();
}

void SerialQueue::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!timed_.empty() && timed_.begin()->first <= std::chrono::steady_clock::now()) {
          task = std::move(timed_.begin()->second);
          timed_.erase(timed_.begin());
          break;
        }
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
          break;
        }
        if (stopping_) return;  // everything submitted has run
        if (timed_.empty()) {
          wake_.wait(lock);
        } else {
          wake_.wait_until(lock, timed_.begin()->first);
        }
      }
    }
    std::lock_guard hold(running_);
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; one that escapes must not stop the
      // queue that every later request depends on.
    }
  }
}

SerialQueue& operationsQueue() {
  // Deliberately leaked: a task may end the process (exit from the standalone
  // reply, the granted exit request), and static destruction must not try to
  // join the very thread that is exiting.
  static SerialQueue* const queue = new SerialQueue(std::string(kOperationsQueueLabel));
  return *queue;
}

}  // namespace zelkakiv
