// Which of a process's threads get the processor first when it is scarce. A
// daemon's bulk work (decoding large requests, running operations) runs at a
// lower priority than the threads that accept, decide and answer small
// requests, so a burst of bulk work never delays a short answer by more than
// the scheduler's wake-up; with nothing else to run, bulk work still gets
// every cycle.
#pragma once

namespace zelkakiv {

enum class ThreadPriority { normal, bulk };

// Applies `priority` to the calling thread only (Linux keeps a nice value
// per thread). Lowering needs no privilege and never fails in practice; if it
// does, the thread keeps its priority, which only costs latency.
void setThisThreadPriority(ThreadPriority priority) noexcept;

}  // namespace zelkakiv
