// DirectoryChain: the open directories from a walk's starting directory down to
// the one being worked on, holding a bounded number of descriptors however deep
// the tree is. Levels beyond the first few give up their descriptor when a child
// is entered and are regained when the walk comes back: through ".." of the
// level left, or else reopened one O_NOFOLLOW component at a time; either way
// identity is checked by device and inode. Raises std::system_error
// naming the step when a directory cannot be opened or is no longer the same one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace zelkakiv {

class DirectoryChain {
 public:
  // Levels whose descriptors stay open; deeper levels keep only the innermost.
  static constexpr std::size_t kHeldLevels = 24;

  // `top` is the walk's starting directory; `what` names the tree in errors.
  DirectoryChain(UniqueFd top, std::string what);

  // Opens `name` below current() as a directory without following a link and
  // makes it the innermost level.
  void enter(const std::string& name);

  // Returns to the parent of the innermost level (never above the top). Never
  // throws; the parent is regained through ".." when that is provably it.
  void leave();

  // Descriptor of the innermost level, reopened if it had been given up.
  int current();

  std::size_t depth() const noexcept { return levels_.size() - 1; }

 private:
  struct Level {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    UniqueFd fd;
  };

  UniqueFd openChild(int parent, const std::string& name) const;

  std::vector<Level> levels_;
  std::string what_;
};

}  // namespace zelkakiv
