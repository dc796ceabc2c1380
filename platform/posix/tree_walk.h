// The one bounded tree walker. Every walk of a directory tree by descriptor
// (removing, copying, sealing, locking down, measuring) is built on it, so the
// rules that keep such a walk inside its tree live in one place:
//
// - a directory is entered by openat(O_NOFOLLOW | O_DIRECTORY) relative to its
//   parent: a link, or anything but a real directory put in the place of one,
//   is refused and never followed;
// - the descriptors held stay bounded however deep the tree is: levels beyond
//   kHeldLevels give up theirs when a child is entered, and get it back on the
//   way up through ".." of the level left, taken only when device and inode
//   prove it is the directory recorded on the way down, or else by reopening
//   the recorded names from the nearest held level, with the same proof;
// - a directory that is no longer the one the walk came through ends the walk
//   (WalkError, step reopen) instead of mixing two trees;
// - a directory on another mount than its parent is never entered (WalkError,
//   step open, EXDEV): a walk never crosses into another file system.
//
// DirectoryChain is the descriptor part; TreeWalk adds each level's listing,
// read once when the level is entered and handed out an entry at a time.
// Failures raise WalkError, a std::system_error whose what() names the step and
// the tree ("cannot open staged input directory: ...").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/directory_listing.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

// The mount id (statx STATX_MNT_ID) of `name` in `directory` looked up with
// `flags`; 0, with errno set, when it cannot be told.
std::uint64_t mountOf(int directory, const char* name, int flags) noexcept;

class WalkError : public std::system_error {
 public:
  enum class Step {
    open,     // a directory could not be opened below its parent (a link, a file, gone, ...)
    inspect,  // an opened directory could not be examined
    list,     // a directory could not be listed
    reopen,   // a level given up could not be regained as the same directory
  };
  WalkError(Step step, int error, const std::string& what)
      : std::system_error(error, std::generic_category(), what), step_(step) {}
  Step step() const noexcept { return step_; }

 private:
  Step step_;
};

class DirectoryChain {
 public:
  // Levels whose descriptors stay open; deeper levels keep only the innermost.
  static constexpr std::size_t kHeldLevels = 16;

  // `top` is the walk's starting directory (depth 0); `what` names the tree in errors.
  DirectoryChain(UniqueFd top, std::string what);

  // Opens `name` below current() as a directory without following a link and
  // makes it the innermost level.
  void enter(const std::string& name);

  // Returns to the parent of the innermost level (never above the top). Never
  // throws; the parent is regained through ".." when that is provably it, else
  // by current().
  void leave();

  // Descriptor of the innermost level, reopened if it had been given up.
  int current();

  std::size_t depth() const noexcept { return levels_.size() - 1; }

  // The name the level at `depth` (1 to depth()) was entered by.
  const std::string& nameAt(std::size_t depth) const noexcept { return levels_[depth].name; }

 private:
  struct Level {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    UniqueFd fd;
  };

  UniqueFd openChild(int parent, const std::string& name) const;
  void identify(int fd, Level& level) const;

  std::vector<Level> levels_;
  std::string what_;
};

class TreeWalk {
 public:
  // How a level is listed when listDirectory's order and errors are not what
  // the walk needs (a fixed order, a cap with its own refusal); what it throws
  // ends the walk as it is.
  using Lister = std::function<std::vector<DirectoryEntry>(int directory)>;

  // `top`: the directory the walk starts in (depth 0; listed only by
  // listTop). Each directory entered is handed to `beforeListing` (when given)
  // before its entries are listed; what that throws ends the walk.
  TreeWalk(UniqueFd top, std::string what, std::function<void(int directory)> beforeListing = {}, Lister lister = {});

  // Lists the top itself, for a walk that visits the top's own entries; call
  // it once, before the first enter.
  void listTop();

  // Enters `name` below the innermost directory and lists it.
  void enter(const std::string& name);

  // The innermost level's next entry, or nullptr once all of them were handed
  // out. The pointer is good until the next call of enter, leave or next.
  const DirectoryEntry* next();

  // Back to the parent of the innermost level.
  void leave();

  int current() { return chain_.current(); }
  std::size_t depth() const noexcept { return chain_.depth(); }

  // The innermost level's name, and the path of `name` inside it relative to
  // the top ("level1/level2/name").
  const std::string& name() const noexcept { return chain_.nameAt(chain_.depth()); }
  std::string relativePath(const std::string& name) const;

 private:
  struct Pending {
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
  };

  DirectoryChain chain_;
  std::string what_;
  std::function<void(int)> beforeListing_;
  Lister lister_;
  std::vector<Pending> pending_;

  std::vector<DirectoryEntry> list(int directory);
};

}  // namespace zelkakiv
