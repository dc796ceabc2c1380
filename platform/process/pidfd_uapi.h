// The kernel interfaces that name a process without races, spelled out once
// from the kernel's UAPI because Debian's headers predate them: the socket
// options (Linux 6.5, the daemon's floor, probed at start) and pidfs with
// PIDFD_GET_INFO (6.13; without them processInterfaces() reads /proc,
// confirmed by the pidfd's liveness).
#pragma once

#include <linux/ioctl.h>

#include <cstdint>

namespace zelkakiv::process::uapi {

// AF_UNIX socket options and the control message they produce.
inline constexpr int kSoPassPidfd = 76;  // SO_PASSPIDFD: every message carries its writer's pidfd
inline constexpr int kSoPeerPidfd = 77;  // SO_PEERPIDFD: pidfd of the process that connected
inline constexpr int kScmPidfd = 0x04;   // SCM_PIDFD

// File system magic numbers (statfs f_type).
inline constexpr long kPidFsMagic = 0x50494446;      // PID_FS_MAGIC: pidfds live on pidfs
inline constexpr long kProcSuperMagic = 0x9fa0;      // PROC_SUPER_MAGIC
inline constexpr long kFuseSuperMagic = 0x65735546;  // FUSE_SUPER_MAGIC

// PIDFD_GET_INFO: identifiers and credentials of the process a pidfd names.
// It fails with ESRCH once that process has been reaped, whatever now holds
// its pid.
inline constexpr std::uint64_t kPidfdInfoPid = 1u << 0;
inline constexpr std::uint64_t kPidfdInfoCreds = 1u << 1;

struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid;
  std::uint32_t tgid;
  std::uint32_t ppid;
  std::uint32_t ruid;
  std::uint32_t rgid;
  std::uint32_t euid;
  std::uint32_t egid;
  std::uint32_t suid;
  std::uint32_t sgid;
  std::uint32_t fsuid;
  std::uint32_t fsgid;
  std::uint32_t spare0[1];
};
static_assert(sizeof(PidfdInfo) == 64, "PIDFD_INFO_SIZE_VER0");

inline constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

}  // namespace zelkakiv::process::uapi
