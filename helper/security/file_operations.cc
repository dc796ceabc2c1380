#include "helper/security/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/posix/descriptors.h"
#include "platform/posix/path_text.h"
#include "platform/posix/random_name.h"
#include "platform/posix/tree_walk.h"
#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {
namespace {

// A string with an embedded NUL would reach the kernel cut short and name a
// different file than the one that was checked, so it never reaches a call.
bool usableAsPath(const std::string& path) { return !path.empty() && fitsKernelPath(path); }

std::string resolve(const std::string& path) {
  if (!usableAsPath(path)) throw HelperFailure::rejected(RefusalCode::inputMissingOrCyclic);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw HelperFailure::rejected(RefusalCode::inputMissingOrCyclic);
  return resolved.get();
}

constexpr std::size_t kLibraryPlaceholders = 6;

// The walk's own failures in the words of this layer: a directory that cannot
// be read, or one that is no longer the directory the removal came through.
[[noreturn]] void refuseWalk(const WalkError& failure) {
  if (failure.step() == WalkError::Step::reopen) throw HelperFailure::rejected(RefusalCode::stagedDirectoryUnremovable);
  throw HelperFailure::rejected(RefusalCode::stagedDirectoryUnreadable);
}

// Enters `name` as a directory, or, when it is none (a file, a link, a
// special file, or nothing at all), removes the entry itself: a link is
// removed, never what it points to. True when it was entered.
bool enterOrUnlink(TreeWalk& walk, const std::string& name) {
  try {
    walk.enter(name);
    return true;
  } catch (const WalkError& failure) {
    if (failure.step() != WalkError::Step::open) refuseWalk(failure);
  }
  if (::unlinkat(walk.current(), name.c_str(), 0) == 0 || errno == ENOENT) return false;
  throw HelperFailure::rejected(RefusalCode::stagedItemUnlinkable);
}

}  // namespace

std::string source(const std::string& path, const InputAccess& input) {
  // Resolved as the reader, never as root: root's answer would tell the peer
  // whether a path inside a directory closed to it exists.
  std::string resolved = input.run([&] { return resolve(path); });
  for (const char* area : {"/private/tmp/", "/private/var/folders/"}) {
    if (resolved.rfind(area, 0) == 0) return resolved;
  }
  throw HelperFailure::rejected(RefusalCode::sourceOutsideUserTemporary);
}

std::string canonicalExisting(const std::string& path) { return resolve(path); }

std::string makePrivateDirectory(const std::string& pathTemplate) {
  if (!usableAsPath(pathTemplate)) throw HelperFailure::rejected(RefusalCode::stagingDirectoryUncreatable);
  std::vector<char> writable(pathTemplate.begin(), pathTemplate.end());
  // The C library's mkdtemp replaces only the last six X's; the ones before
  // them are filled here, so every placeholder of the name is unpredictable.
  std::size_t placeholders = 0;
  while (placeholders < writable.size() && writable[writable.size() - 1 - placeholders] == 'X') {
    ++placeholders;
  }
  if (placeholders > kLibraryPlaceholders) {
    std::string filled;
    try {
      filled = randomAlphanumeric(placeholders - kLibraryPlaceholders);
    } catch (const std::system_error&) {
      throw HelperFailure::rejected(RefusalCode::stagingDirectoryUncreatable);
    }
    std::copy(filled.begin(), filled.end(), writable.end() - static_cast<std::ptrdiff_t>(placeholders));
  }
  writable.push_back('\0');
  if (::mkdtemp(writable.data()) == nullptr) throw HelperFailure::rejected(RefusalCode::stagingDirectoryUncreatable);
  return writable.data();
}

bool exists(const std::string& name, int directory) noexcept {
  if (!isSingleName(name)) return false;
  struct stat st {};
  return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void move(const std::string& name, int fromDirectory, int toDirectory, const std::string& as) {
  if (!isSingleName(name) || !isSingleName(as)) {
    throw HelperFailure::rejected(RefusalCode::atomicMoveFailed, {std::strerror(EINVAL)});
  }
  // RENAME_NOREPLACE: the entry is either wholly under its old name or wholly
  // under the new one, and whatever already holds the new name is never replaced.
  if (::renameat2(fromDirectory, name.c_str(), toDirectory, as.c_str(), RENAME_NOREPLACE) != 0) {
    throw HelperFailure::rejected(RefusalCode::atomicMoveFailed, {std::strerror(errno)});
  }
}

// Staged input is attacker-shaped, so a deep tree must not exhaust descriptors
// and leave a staging directory behind: the tree walker bounds the descriptors
// and proves every way back up. Each directory is listed once, and the type its
// listing reports decides how an entry is removed, so a file costs one unlink;
// a listed type is only a hint (the entry may have changed since), so an entry
// that turns out to be a directory after all is walked, and one that is no
// directory after all is unlinked.
void removeTree(const std::string& name, int directory, const std::function<void(int)>& beforeListing) {
  if (!isSingleName(name)) throw HelperFailure::rejected(RefusalCode::stagedItemUnlinkable);
  UniqueFd start = duplicateDescriptor(directory);
  if (!start) throw HelperFailure::rejected(RefusalCode::stagedItemUnlinkable);
  std::optional<TreeWalk> walk;
  try {
    walk.emplace(std::move(start), "staged", beforeListing);
    if (!enterOrUnlink(*walk, name)) return;

    while (walk->depth() > 0) {
      if (const DirectoryEntry* entry = walk->next()) {
        const std::string child = entry->name;
        if (entry->type != DT_DIR && entry->type != DT_UNKNOWN) {
          if (::unlinkat(walk->current(), child.c_str(), 0) == 0 || errno == ENOENT) continue;
          if (errno != EISDIR) throw HelperFailure::rejected(RefusalCode::stagedItemUnlinkable);
        }
        enterOrUnlink(*walk, child);
        continue;
      }
      // Every entry is gone (or the listing is used up): remove the directory
      // from its parent, reached again through the walker's proven way up.
      const std::string emptied = walk->name();
      walk->leave();
      if (::unlinkat(walk->current(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw HelperFailure::rejected(RefusalCode::stagedDirectoryUnremovable);
      }
    }
  } catch (const WalkError& failure) {
    refuseWalk(failure);
  }
}

}  // namespace zelkakiv::OperationSecurity
