// The one descriptor walk along a path: each component is opened relative to
// the descriptor of the one before, with O_NOFOLLOW | O_DIRECTORY, so a
// component that is (or is swapped for) a symbolic link or anything but a
// directory ends the walk instead of leading it out of the intended tree. At
// most two descriptors are open at any moment. The walk never throws on its own
// account: a failed step comes back as its errno and the component it opened,
// for the caller to word; only the caller's hooks may throw.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace zelkakiv {

struct PathWalkHooks {
  // O_RDONLY, or O_PATH for a walk that only examines; O_DIRECTORY,
  // O_NOFOLLOW and O_CLOEXEC are always added.
  int access = O_RDONLY;
  // Called when a component does not exist (ENOENT), before the walk gives up:
  // may create it, and answers whether this call did. The component is then
  // opened again (also after false: another process may have created it).
  std::function<bool(int parent, const std::string& component)> createMissing;
  // Called with every directory the walk opens ("/" included, for a walk from
  // it) and its path as walked so far; `created` when createMissing made it.
  std::function<void(int directory, const std::string& walked, bool created)> opened;
};

struct PathWalk {
  UniqueFd directory;     // the directory reached; invalid when a step failed
  int error = 0;          // errno of the failed step
  std::string component;  // the component that step opened; "" when "/" itself failed
  std::string walked;     // the path up to and including that component

  explicit operator bool() const noexcept { return directory.valid(); }
};

// From "/" along `components` (pathComponents() of an absolute path).
PathWalk walkFromRoot(const std::vector<std::string>& components, const PathWalkHooks& hooks = {});

// From `start` (borrowed, never closed) along `components`; `walked` is then
// relative to it.
PathWalk walkBelow(int start, const std::vector<std::string>& components, const PathWalkHooks& hooks = {});

}  // namespace zelkakiv
