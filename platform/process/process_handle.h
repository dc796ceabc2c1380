// A handle on one process incarnation: its pidfd and its /proc/<pid>
// directory, confirmed to belong to that same process. Everything else about
// the process is read through these two descriptors, never by resolving
// /proc/<pid> again, so a process that exits and whose pid is taken over is
// never mistaken for the newcomer: reads then fail with ESRCH instead.
//
// Construction, facts() and read() raise std::system_error when the process is
// gone or cannot be examined.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/bounded_read.h"  // readSmallFileAt, for the readers of /proc
#include "platform/posix/unique_fd.h"

namespace zelkakiv::process {

struct Credentials {
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  uid_t savedUid = 0;
  uid_t fsUid = 0;
  gid_t realGid = 0;
  gid_t effectiveGid = 0;
  gid_t savedGid = 0;
  gid_t fsGid = 0;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// What the kernel reports for a pidfd at this moment (PIDFD_GET_INFO).
struct PidfdFacts {
  pid_t pid = 0;
  pid_t parent = 0;
  Credentials credentials;
  friend bool operator==(const PidfdFacts&, const PidfdFacts&) = default;
};

class ProcessHandle {
 public:
  // Takes a pidfd the kernel handed over (SO_PEERPIDFD, SCM_PIDFD).
  static ProcessHandle fromPidfd(UniqueFd pidfd);
  // Whatever process holds `pid` now; callers compare what they find with
  // what they expected before believing it.
  static ProcessHandle open(pid_t pid);

  pid_t pid() const noexcept { return pid_; }
  // pidfdInode: unique to this incarnation for as long as the system runs.
  std::uint64_t pidfsInode() const noexcept { return inode_; }
  int pidfd() const noexcept { return pidfd_.get(); }
  // /proc/<pid> of this incarnation.
  int directory() const noexcept { return directory_.get(); }

  PidfdFacts facts() const;

  // The whole of a file below /proc/<pid>; EFBIG when it holds more than maxBytes.
  std::string read(const std::string& name, std::size_t maxBytes) const;

 private:
  ProcessHandle(UniqueFd pidfd, UniqueFd directory, pid_t pid, std::uint64_t inode)
      : pidfd_(std::move(pidfd)), directory_(std::move(directory)), pid_(pid), inode_(inode) {}

  UniqueFd pidfd_;
  UniqueFd directory_;
  pid_t pid_ = 0;
  std::uint64_t inode_ = 0;
};

// How a pidfd's process is examined, decided once at the first use: through
// pidfs and PIDFD_GET_INFO (Linux 6.13 on), or through /proc confirmed by the
// pidfd's liveness (pidfd_fallback.h), where the kernel lacks them or a
// development build was asked to take the older path (kernel_paths.h).
enum class ProcessInterfaces { pidfs, proc };
ProcessInterfaces processInterfaces() noexcept;

PidfdFacts pidfdFacts(int pidfd);

// The identity of the process a pidfd names, never another process's while
// the system runs: its pidfs inode (EINVAL when fd is not a pidfd on pidfs),
// or without pidfs, processIdentityFromProc's.
std::uint64_t pidfdInode(int pidfd);

// /proc of this process's pid namespace, opened once and checked to be procfs
// showing this process as "self".
int procRoot();

// Whether this kernel offers everything process identity relies on: pidfds on
// pidfs, PIDFD_GET_INFO and a /proc of this pid namespace. When it does not,
// `why` says what is missing.
[[nodiscard]] bool kernelSupportsProcessIdentity(std::string& why) noexcept;

}  // namespace zelkakiv::process
