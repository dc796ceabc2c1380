#include "helper/staging/directory_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/posix/system_error.h"

namespace zelkakiv {

namespace {

void identify(int fd, dev_t& device, ino_t& inode, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throwErrno("cannot inspect " + what + " directory");
  device = st.st_dev;
  inode = st.st_ino;
}

}  // namespace

DirectoryChain::DirectoryChain(UniqueFd top, std::string what) : what_(std::move(what)) {
  Level level;
  identify(top.get(), level.device, level.inode, what_);
  level.fd = std::move(top);
  levels_.push_back(std::move(level));
}

UniqueFd DirectoryChain::openChild(int parent, const std::string& name) const {
  // O_NOFOLLOW | O_DIRECTORY: a link or anything but a real directory put in
  // the place of a component is refused, never followed.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throwErrno("cannot open " + what_ + " directory");
  return fd;
}

void DirectoryChain::enter(const std::string& name) {
  Level level;
  level.name = name;
  level.fd = openChild(current(), name);
  identify(level.fd.get(), level.device, level.inode, what_);
  // Past the held levels only the innermost keeps its descriptor, so a tree
  // built to be deeper than the descriptor limit cannot exhaust it.
  if (levels_.size() - 1 >= kHeldLevels) levels_.back().fd.reset();
  levels_.push_back(std::move(level));
}

void DirectoryChain::leave() {
  if (levels_.size() <= 1) return;
  Level& parent = levels_[levels_.size() - 2];
  if (!parent.fd && levels_.back().fd) {
    // Climb through ".." of the directory being left, so coming back up costs
    // one open at any depth; re-walking every name from the nearest held level
    // made a deep, comb-shaped tree quadratic. ".." is taken only when it is
    // provably the directory recorded on the way down; anything else (the
    // directory left was moved meanwhile) falls back to the by-name reopen in
    // current(), which checks identity as well. Failures here are not errors:
    // the fallback decides.
    UniqueFd up(::openat(levels_.back().fd.get(), "..",
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (up && ::fstat(up.get(), &st) == 0 && st.st_dev == parent.device &&
        st.st_ino == parent.inode) {
      parent.fd = std::move(up);
    }
  }
  levels_.pop_back();
}

int DirectoryChain::current() {
  if (levels_.back().fd) return levels_.back().fd.get();
  std::size_t held = levels_.size() - 1;
  while (!levels_[held].fd) --held;  // level 0 is always held
  UniqueFd walk;
  int parent = levels_[held].fd.get();
  for (std::size_t i = held + 1; i < levels_.size(); ++i) {
    UniqueFd next = openChild(parent, levels_[i].name);
    dev_t device = 0;
    ino_t inode = 0;
    identify(next.get(), device, inode, what_);
    // A directory renamed or replaced while it was not held is not the one the
    // walk was in; carrying on would mix two trees.
    if (device != levels_[i].device || inode != levels_[i].inode) {
      throwSystemError(ESTALE, "cannot reopen " + what_ + " directory");
    }
    walk = std::move(next);
    parent = walk.get();
  }
  levels_.back().fd = std::move(walk);
  return levels_.back().fd.get();
}

}  // namespace zelkakiv
