#include "platform/posix/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/posix/interrupt_retry.h"

namespace zelkakiv {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// The mount an entry is on; 0 (errno set) when it cannot be told.
std::uint64_t mountOf(int directory, const char* name, int flags) noexcept {
  struct statx st {};
  if (::statx(directory, name, flags, STATX_MNT_ID, &st) != 0) return 0;
  if ((st.stx_mask & STATX_MNT_ID) == 0) {
    errno = ENOTSUP;
    return 0;
  }
  return st.stx_mnt_id;
}

namespace {

}  // namespace

DirectoryChain::DirectoryChain(UniqueFd top, std::string what) : what_(std::move(what)) {
  Level level;
  identify(top.get(), level);
  level.fd = std::move(top);
  levels_.push_back(std::move(level));
}

void DirectoryChain::identify(int fd, Level& level) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw WalkError(WalkError::Step::inspect, errno, "cannot inspect " + what_ + " directory");
  level.device = st.st_dev;
  level.inode = st.st_ino;
}

UniqueFd DirectoryChain::openChild(int parent, const std::string& name) const {
  // Another file system mounted inside the tree is never entered: it is not
  // part of the tree, and a user's FUSE server that stops answering would
  // hold the walk (and whoever waits for it) for ever. The mount is told from
  // the name's status without asking the mounted file system to refresh it.
  const std::uint64_t here = mountOf(parent, "", AT_EMPTY_PATH);
  const std::uint64_t there =
      mountOf(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC);
  if (here == 0 || there == 0 || here != there) {
    throw WalkError(WalkError::Step::open, here == 0 || there == 0 ? errno : EXDEV,
                    "cannot open " + what_ + " directory");
  }
  UniqueFd fd(retryOnInterrupt([&] { return ::openat(parent, name.c_str(), kDirectoryFlags); }));
  if (!fd) throw WalkError(WalkError::Step::open, errno, "cannot open " + what_ + " directory");
  // A mount made on the name between the two steps is caught here.
  if (mountOf(fd.get(), "", AT_EMPTY_PATH) != here) {
    throw WalkError(WalkError::Step::open, EXDEV, "cannot open " + what_ + " directory");
  }
  return fd;
}

void DirectoryChain::enter(const std::string& name) {
  Level level;
  level.name = name;
  level.fd = openChild(current(), name);
  identify(level.fd.get(), level);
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
    // made a deep, comb-shaped tree quadratic. ".." is taken only when device
    // AND inode prove it is the directory recorded on the way down: the device
    // alone is the same for every directory of the volume, so a directory moved
    // elsewhere on it would lead the walk into a tree that is not the one it
    // works on. Anything else falls back to the by-name reopen in current(),
    // which checks identity as well; failures here are not errors.
    UniqueFd up(retryOnInterrupt([&] { return ::openat(levels_.back().fd.get(), "..", kDirectoryFlags); }));
    struct stat st {};
    if (up && ::fstat(up.get(), &st) == 0 && st.st_dev == parent.device && st.st_ino == parent.inode) {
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
    UniqueFd next;
    Level found;
    try {
      next = openChild(parent, levels_[i].name);
      identify(next.get(), found);
    } catch (const WalkError& e) {
      throw WalkError(WalkError::Step::reopen, e.code().value(), "cannot reopen " + what_ + " directory");
    }
    // A directory renamed or replaced while it was not held is not the one the
    // walk was in; carrying on would mix two trees.
    if (found.device != levels_[i].device || found.inode != levels_[i].inode) {
      throw WalkError(WalkError::Step::reopen, ESTALE, "cannot reopen " + what_ + " directory");
    }
    walk = std::move(next);
    parent = walk.get();
  }
  levels_.back().fd = std::move(walk);
  return levels_.back().fd.get();
}

TreeWalk::TreeWalk(UniqueFd top, std::string what, std::function<void(int)> beforeListing, Lister lister)
    : chain_(std::move(top), what),
      what_(std::move(what)),
      beforeListing_(std::move(beforeListing)),
      lister_(std::move(lister)) {}

std::vector<DirectoryEntry> TreeWalk::list(int directory) {
  if (lister_) return lister_(directory);
  const std::string what = "cannot list " + what_ + " directory";
  try {
    return listDirectory(directory, what);
  } catch (const std::system_error& e) {
    throw WalkError(WalkError::Step::list, e.code().value(), what);
  }
}

void TreeWalk::listTop() {
  Pending level;
  level.entries = list(chain_.current());
  pending_.push_back(std::move(level));
}

void TreeWalk::enter(const std::string& name) {
  chain_.enter(name);
  Pending level;
  try {
    const int here = chain_.current();
    if (beforeListing_) beforeListing_(here);
    level.entries = list(here);
  } catch (...) {
    chain_.leave();  // the level was never listed: the walk stays where it was
    throw;
  }
  pending_.push_back(std::move(level));
}

const DirectoryEntry* TreeWalk::next() {
  if (pending_.empty()) return nullptr;
  Pending& level = pending_.back();
  if (level.next == level.entries.size()) return nullptr;
  return &level.entries[level.next++];
}

void TreeWalk::leave() {
  if (!pending_.empty()) pending_.pop_back();
  chain_.leave();
}

std::string TreeWalk::relativePath(const std::string& name) const {
  std::string path;
  for (std::size_t level = 1; level <= chain_.depth(); ++level) {
    path += chain_.nameAt(level);
    path += '/';
  }
  return path + name;
}

}  // namespace zelkakiv
