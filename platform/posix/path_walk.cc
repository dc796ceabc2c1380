/*
 * Walks directories one openat at a time, with both entry points feeding the same loop.
 * walkFromRoot hands over ownership of the "/" it opened, while walkBelow passes an empty owner,
 * so the caller's start is never closed. Each step replaces the owned descriptor, and the last one
 * becomes the result.
 */
#include "platform/posix/descriptors.h"
#include "platform/posix/path_walk.h"

#include <cerrno>

#include "platform/posix/interrupt_retry.h"

namespace zelkakiv {

namespace {

constexpr int kComponentFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

PathWalk walk(int start, UniqueFd owned, std::string walked, const std::vector<std::string>& components,
              const PathWalkHooks& hooks) {
  PathWalk result;
  int at = start;
  for (const std::string& component : components) {
    walked = walked.empty() || walked == "/" ? walked + component : walked + "/" + component;
    auto open = [&] {
      return retryOnInterrupt([&] { return ::openat(at, component.c_str(), hooks.access | kComponentFlags); });
    };
    UniqueFd next(open());
    bool created = false;
    if (!next && errno == ENOENT && hooks.createMissing) {
      created = hooks.createMissing(at, component);
      // The second open uses the same flags, so a link put there meanwhile is still refused, and
      // its errno replaces ENOENT for the check below.
      next.reset(open());
    }
    if (!next) {
      // errno is saved before the string copy, which could change it.
      result.error = errno;
      result.component = component;
      result.walked = std::move(walked);
      return result;
    }
    // The parent is closed before the next step: never more than two open.
    owned = std::move(next);
    at = owned.get();
    if (hooks.opened) hooks.opened(at, walked, created);
  }
  if (!owned) {
    // No component: the walk ends where it started; hand out a descriptor of
    // the caller's own.
    owned = duplicateDescriptor(start);
    if (!owned) result.error = errno;
  }
  result.directory = std::move(owned);
  result.walked = std::move(walked);
  return result;
}

}  // namespace

PathWalk walkFromRoot(const std::vector<std::string>& components, const PathWalkHooks& hooks) {
  UniqueFd root(retryOnInterrupt([&] { return ::open("/", hooks.access | O_DIRECTORY | O_CLOEXEC); }));
  if (!root) {
    PathWalk failed;
    failed.error = errno;
    failed.walked = "/";
    return failed;
  }
  if (hooks.opened) hooks.opened(root.get(), "/", false);
  // Taken before the call because argument evaluation order is unspecified: root could already be
  // moved from when get() ran.
  const int start = root.get();
  return walk(start, std::move(root), "/", components, hooks);
}

PathWalk walkBelow(int start, const std::vector<std::string>& components, const PathWalkHooks& hooks) {
  return walk(start, UniqueFd(), std::string(), components, hooks);
}

}  // namespace zelkakiv
