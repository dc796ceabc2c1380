// FileAccessScope: for its lifetime, the calling thread looks up, opens and
// examines files with exactly another user's rights: that user's file-system
// uid and gid, their supplementary groups, and no capability in force. Other
// threads keep their own rights. Reading through a descriptor opened inside
// the scope needs no further right, so a root process can read what the user
// could open and never what they could not.
//
// The constructor raises std::system_error (and changes nothing) when the
// switch is refused; the destructor restores the thread's own rights and ends
// the process if it cannot, rather than go on with the wrong ones.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

#include <utility>
#include <vector>

#include "platform/credentials/peer_credentials.h"

namespace zelkakiv {

class FileAccessScope {
 public:
  explicit FileAccessScope(const PeerCredentials& as);
  ~FileAccessScope();
  FileAccessScope(const FileAccessScope&) = delete;
  FileAccessScope& operator=(const FileAccessScope&) = delete;

 private:
  void restore() noexcept;

  uid_t savedFsuid_ = 0;
  gid_t savedFsgid_ = 0;
  std::vector<gid_t> savedGroups_;
  __user_cap_data_struct savedCaps_[_LINUX_CAPABILITY_U32S_3]{};
  int stage_ = 0;  // how many of the switch's steps took effect
};

// Runs fn inside a FileAccessScope for `as` and returns what it returns.
template <class Fn>
decltype(auto) withFileAccessOf(const PeerCredentials& as, Fn&& fn) {
  const FileAccessScope scope(as);
  return std::forward<Fn>(fn)();
}

}  // namespace zelkakiv
