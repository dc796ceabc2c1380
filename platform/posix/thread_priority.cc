#include "platform/posix/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace zelkakiv {
namespace {

// A nice value of 10 weighs about a tenth of 0.
constexpr int kBulkNice = 10;

id_t thisThread() noexcept { return static_cast<id_t>(::gettid()); }

}  // namespace

void setThisThreadPriority(ThreadPriority priority) noexcept {
  if (priority != ThreadPriority::bulk) return;
  (void)::setpriority(PRIO_PROCESS, thisThread(), kBulkNice);
}

NormalPriorityWhileStarting::NormalPriorityWhileStarting() noexcept {
  errno = 0;
  previous_ = ::getpriority(PRIO_PROCESS, thisThread());  // -1 is a valid value: errno tells
  if (errno != 0) previous_ = 0;
  if (previous_ > 0) (void)::setpriority(PRIO_PROCESS, thisThread(), 0);
}

NormalPriorityWhileStarting::~NormalPriorityWhileStarting() {
  if (previous_ > 0) (void)::setpriority(PRIO_PROCESS, thisThread(), previous_);
}

}  // namespace zelkakiv
