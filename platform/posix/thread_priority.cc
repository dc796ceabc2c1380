#include "platform/posix/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelkakiv {
namespace {

// Bulk work runs this much nicer than the process: a step of 10 weighs about
// a tenth.
constexpr int kBulkNiceStep = 10;
constexpr int kNicest = 19;

// The nice value of a thread (the process's main thread for the process's
// own id), or `fallback` when it cannot be read; -1 is a valid value, so
// errno tells a failure.
int niceOf(id_t thread, int fallback) noexcept {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, thread);
  return errno == 0 ? nice : fallback;
}

id_t thisThread() noexcept { return static_cast<id_t>(::gettid()); }

// What the process was started with (a service's Nice=, for one): the main
// thread's, which never changes its own.
int processNice() noexcept { return niceOf(static_cast<id_t>(::getpid()), 0); }

}  // namespace

void setThisThreadPriority(ThreadPriority priority) noexcept {
  if (priority != ThreadPriority::bulk) return;
  (void)::setpriority(PRIO_PROCESS, thisThread(), std::min(processNice() + kBulkNiceStep, kNicest));
}

NormalPriorityWhileStarting::NormalPriorityWhileStarting() noexcept
    : previous_(niceOf(thisThread(), 0)), normal_(processNice()) {
  if (previous_ > normal_) (void)::setpriority(PRIO_PROCESS, thisThread(), normal_);
}

NormalPriorityWhileStarting::~NormalPriorityWhileStarting() {
  if (previous_ > normal_) (void)::setpriority(PRIO_PROCESS, thisThread(), previous_);
}

}  // namespace zelkakiv
