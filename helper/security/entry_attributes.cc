#include "helper/security/entry_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/posix/interrupt_retry.h"

namespace zelkakiv::OperationSecurity {
namespace {

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// fchmodat2 (6.6) changes the mode of the very entry a descriptor holds; an
// older kernel answers ENOSYS once, and the change then goes through the
// descriptor's /proc/self/fd magic link, which also names the entry held and
// is never looked up again by name.
std::atomic<bool> haveFchmodat2{true};

}  // namespace

UniqueFd openEntry(int directory, const std::string& name) noexcept {
  return UniqueFd(retryOnInterrupt(
      [&] { return ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
}

bool setOwner(int entry, uid_t uid, gid_t gid) noexcept {
  return ::fchownat(entry, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

bool setMode(int entry, mode_t mode) noexcept {
  struct stat st {};
  if (::fstat(entry, &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return false;
  }
  if (haveFchmodat2.load(std::memory_order_relaxed)) {
    if (::syscall(SYS_fchmodat2, entry, "", mode, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOSYS) return false;
    haveFchmodat2.store(false, std::memory_order_relaxed);
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", entry);
  return ::chmod(link, mode) == 0;
}

}  // namespace zelkakiv::OperationSecurity
