#include "platform/posix/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace zelkakiv {
namespace {

// A nice value of 10 weighs about a tenth of 0.
constexpr int kBulkNice = 10;

}  // namespace

void setThisThreadPriority(ThreadPriority priority) noexcept {
  if (priority != ThreadPriority::bulk) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBulkNice);
}

}  // namespace zelkakiv
