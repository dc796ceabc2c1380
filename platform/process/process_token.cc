/*
 * Packs the identity of a process and its executable into a fixed block of bytes and unpacks it
 * again. tokenOf takes the facts from the process handle, examines the executable through
 * fileIdentityAt and hands both to make, which writes each value at its offset for the getters to
 * read back. Device numbers pass through encodeDevice and decodeDevice, which must stay exact
 * inverses, or a token's device would no longer compare equal to the one fileIdentityAt reports.
 */
#include "platform/process/process_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"

namespace zelkakiv::process {
namespace {

template <typename T>
void put(ProcessToken::Bytes& bytes, std::size_t at, T value, std::size_t width) {
  const auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get(const ProcessToken::Bytes& bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  // Each byte is widened before the shift; as a plain int it could not be shifted by 32 or more.
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

// The kernel's own 32-bit device encoding (12-bit major, 20-bit minor), which
// holds every device number the kernel can hand out.
std::uint32_t encodeDevice(dev_t device) {
  const unsigned major = ::major(device);
  const unsigned minor = ::minor(device);
  // Major 259 and minor 300 (0x103 and 0x12c) give 0x2c | 0x10300 | 0x100000 = 0x11032c;
  // decodeDevice takes the same bits apart.
  return (minor & 0xffu) | (major << 8) | ((minor & ~0xffu) << 12);
}

dev_t decodeDevice(std::uint32_t encoded) {
  const unsigned major = (encoded & 0xfff00u) >> 8;
  const unsigned minor = (encoded & 0xffu) | ((encoded >> 12) & 0xfff00u);
  return ::makedev(major, minor);
}

}  // namespace

ProcessToken ProcessToken::make(pid_t pid, uid_t effectiveUid, gid_t effectiveGid, dev_t executableDevice,
                                std::uint64_t pidfsInode, std::uint64_t executableInode) {
  // The offsets and widths below must match those in the getters, and together they fill the whole
  // array.
  Bytes bytes{};
  put(bytes, 0, static_cast<std::uint32_t>(pid), 4);
  put(bytes, 4, effectiveUid, 4);
  put(bytes, 8, effectiveGid, 4);
  put(bytes, 12, encodeDevice(executableDevice), 4);
  put(bytes, 16, pidfsInode, 8);
  put(bytes, 24, executableInode, 8);
  return ProcessToken(bytes);
}

pid_t ProcessToken::pid() const noexcept { return static_cast<pid_t>(get(bytes_, 0, 4)); }
uid_t ProcessToken::effectiveUid() const noexcept { return static_cast<uid_t>(get(bytes_, 4, 4)); }
gid_t ProcessToken::effectiveGid() const noexcept { return static_cast<gid_t>(get(bytes_, 8, 4)); }
dev_t ProcessToken::executableDevice() const noexcept {
  return decodeDevice(static_cast<std::uint32_t>(get(bytes_, 12, 4)));
}
std::uint64_t ProcessToken::pidfsInode() const noexcept { return get(bytes_, 16, 8); }
std::uint64_t ProcessToken::executableInode() const noexcept { return get(bytes_, 24, 8); }

FileIdentity fileIdentityAt(int dir, const char* name, int flags, unsigned mountIdMask) {
  const unsigned needed = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | mountIdMask;
  struct statx sx {};
  if (retryOnInterrupt([&] { return ::statx(dir, name, flags | AT_STATX_DONT_SYNC, needed, &sx); }) != 0) {
    throwErrno(std::string("cannot examine ") + name);
  }
  // statx can succeed without supplying every field asked for, and stx_mask tells which it did.
  // Without this check a kernel that cannot give the mount id would pass off a zero as one.
  if ((sx.stx_mask & needed) != needed) throwSystemError(ENOTSUP, std::string("cannot examine ") + name);
  FileIdentity identity;
  identity.device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  identity.inode = sx.stx_ino;
  identity.mountId = sx.stx_mnt_id;
  identity.mode = sx.stx_mode;
  identity.owner = sx.stx_uid;
  return identity;
}

ProcessToken tokenOf(const ProcessHandle& process) {
  const PidfdFacts before = process.facts();
  // "exe" is the kernel's link to the file the process executes, whatever
  // mount namespace it lives in.
  const FileIdentity executable = fileIdentityAt(process.directory(), "exe", 0);
  // Has to stay after the look at the executable: the two readings bracket it.
  const PidfdFacts after = process.facts();
  // Credentials that changed while the executable was looked at could pair
  // one program with another's rights; a token is only made of one moment.
  if (before != after) throwSystemError(EAGAIN, "process changed while it was examined");
  return ProcessToken::make(after.pid, after.credentials.effectiveUid, after.credentials.effectiveGid,
                            executable.device, process.pidfsInode(), executable.inode);
}

}  // namespace zelkakiv::process
