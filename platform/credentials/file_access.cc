#include "platform/credentials/file_access.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/system_error.h"

namespace zelkakiv {

namespace {

// Raw system calls throughout: the C library's setgroups changes the groups of
// every thread of the process, and only this thread may change. setfsuid and
// setfsgid report the previous id, never an error, so every change is proven
// by asking again.

__user_cap_header_struct capHeader() { return {_LINUX_CAPABILITY_VERSION_3, 0}; }

bool readCaps(__user_cap_data_struct* data) {
  __user_cap_header_struct header = capHeader();
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool writeCaps(const __user_cap_data_struct* data) {
  __user_cap_header_struct header = capHeader();
  return ::syscall(SYS_capset, &header, data) == 0;
}

uid_t currentFsuid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t currentFsgid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

bool setFsuid(uid_t uid) {
  ::syscall(SYS_setfsuid, uid);
  return currentFsuid() == uid;
}

bool setFsgid(gid_t gid) {
  ::syscall(SYS_setfsgid, gid);
  return currentFsgid() == gid;
}

bool setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

std::vector<gid_t> threadGroups() {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) throwErrno("cannot read the thread's groups");
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgroups(count, groups.data()) != count) throwErrno("cannot read the thread's groups");
  return groups;
}

}  // namespace

FileAccessScope::FileAccessScope(const PeerCredentials& as) {
  if (!readCaps(savedCaps_)) throwErrno("cannot read the thread's capabilities");
  savedGroups_ = threadGroups();
  savedFsuid_ = currentFsuid();
  savedFsgid_ = currentFsgid();
  try {
    // Groups first, while the right to change them is still in force; then the
    // file-system ids (the kernel drops the file capabilities as the uid
    // leaves 0); then every remaining capability, so that nothing but the
    // user's own ids and groups decides an access.
    if (!setThreadGroups(as.groups)) throwErrno("cannot take on the peer's groups");
    stage_ = 1;
    if (!setFsgid(as.gid)) throwSystemError(EPERM, "cannot take on the peer's group");
    stage_ = 2;
    if (!setFsuid(as.uid)) throwSystemError(EPERM, "cannot take on the peer's user");
    stage_ = 3;
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    for (std::size_t i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
      none[i].permitted = savedCaps_[i].permitted;
      none[i].inheritable = savedCaps_[i].inheritable;
    }
    if (!writeCaps(none)) throwErrno("cannot drop the thread's capabilities");
    stage_ = 4;
  } catch (...) {  // any failure: the thread gets its credentials back first
    restore();
    throw;
  }
}

FileAccessScope::~FileAccessScope() { restore(); }

void FileAccessScope::restore() noexcept {
  // The capabilities come back first: restoring the groups needs them.
  bool restored = true;
  if (stage_ >= 4) restored = restored && writeCaps(savedCaps_);
  if (stage_ >= 3) restored = restored && setFsuid(savedFsuid_);
  if (stage_ >= 2) restored = restored && setFsgid(savedFsgid_);
  if (stage_ >= 1) restored = restored && setThreadGroups(savedGroups_);
  stage_ = 0;
  // A thread of a root process left with a user's rights, or a user's thread
  // left with root's, would make every later decision wrong.
  if (!restored) std::abort();
}

}  // namespace zelkakiv
