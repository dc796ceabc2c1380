// Which of a process's threads get the processor first when it is scarce. A
// daemon's bulk work (decoding large requests, running operations) runs at a
// lower priority than the threads that accept, decide and answer small
// requests, so a burst of bulk work delays a short answer as little as the
// scheduler allows; with nothing else to run, bulk work still gets every
// cycle. Threads and processes a thread starts inherit its priority.
#pragma once

namespace zelkakiv {

enum class ThreadPriority { normal, bulk };

// Applies `priority` to the calling thread only (Linux keeps a nice value
// per thread): bulk is 10 nicer than the process was started with (at most
// 19), normal is left as it is. Lowering needs no privilege and never fails in
// practice; if it does, the thread keeps its priority, which only costs
// latency.
void setThisThreadPriority(ThreadPriority priority) noexcept;

// Holds the calling thread at the process's own priority while it lives, then
// gives it back the priority it had: for starting a program, which would
// otherwise inherit the bulk priority and keep it, with whatever it starts in
// turn.
// Raising a lowered priority needs CAP_SYS_NICE, which root has; without it
// the thread keeps its priority.
class NormalPriorityWhileStarting {
 public:
  NormalPriorityWhileStarting() noexcept;
  ~NormalPriorityWhileStarting();
  NormalPriorityWhileStarting(const NormalPriorityWhileStarting&) = delete;
  NormalPriorityWhileStarting& operator=(const NormalPriorityWhileStarting&) = delete;

 private:
  int previous_;
  int normal_;
};

}  // namespace zelkakiv
