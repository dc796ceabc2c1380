// The 32-byte token that names one process incarnation running one
// executable, as the kernel reports it now. Layout, each field little-endian:
//
//   bytes  0-3   pid
//   bytes  4-7   effective uid
//   bytes  8-11  effective gid
//   bytes 12-15  device of the executable (the kernel's 32-bit encoding)
//   bytes 16-23  pidfs inode of the process (never reused while the system runs)
//   bytes 24-31  inode of the executable
//
// So the token changes when the process exits, when its pid is taken over, when
// it changes its credentials and when it executes another program. Two tokens
// are the same when their bytes are equal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/process/process_handle.h"

namespace zelkakiv::process {

class ProcessToken {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  ProcessToken() = default;
  explicit ProcessToken(const Bytes& bytes) : bytes_(bytes) {}
  static ProcessToken make(pid_t pid, uid_t effectiveUid, gid_t effectiveGid, dev_t executableDevice,
                           std::uint64_t pidfsInode, std::uint64_t executableInode);

  const Bytes& bytes() const noexcept { return bytes_; }
  pid_t pid() const noexcept;
  uid_t effectiveUid() const noexcept;
  gid_t effectiveGid() const noexcept;
  dev_t executableDevice() const noexcept;
  std::uint64_t pidfsInode() const noexcept;
  std::uint64_t executableInode() const noexcept;

  friend bool operator==(const ProcessToken&, const ProcessToken&) = default;

 private:
  Bytes bytes_{};
};

// The token of the process `process` names, now. Raises std::system_error
// when it is gone or has no executable left to examine (a zombie).
ProcessToken tokenOf(const ProcessHandle& process);

// Identity of a file as the kernel reports it without asking the file
// system's server (AT_STATX_DONT_SYNC): a FUSE server can never stall the
// caller. Raises std::system_error.
struct FileIdentity {
  dev_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mountId = 0;
  mode_t mode = 0;
  uid_t owner = 0;
};
// mountIdMask: STATX_MNT_ID, or STATX_MNT_ID_UNIQUE for the id statmount takes.
FileIdentity fileIdentityAt(int dir, const char* name, int flags, unsigned mountIdMask = STATX_MNT_ID);

}  // namespace zelkakiv::process
