/*
 * Asks fcntl whether each standard descriptor is open and fills the closed ones.
 */
#include "platform/posix/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace zelkakiv {

UniqueFd duplicateDescriptor(int fd, int lowest) noexcept { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, lowest)); }

bool occupyStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    // Normally open returns fd itself, the lowest free number; dup2 onto the same number would
    // leave close-on-exec set.
    if (null != fd) {
      ::dup2(null, fd);  // dup2 clears close-on-exec on the duplicate
      ::close(null);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
  return true;
}

}  // namespace zelkakiv
