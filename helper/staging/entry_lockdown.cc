#include "helper/staging/entry_lockdown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "helper/security/entry_attributes.h"
#include "helper/security/file_operations.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/tree_walk.h"
#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"

namespace zelkakiv {

namespace {

// No write bits for anyone, and none of set-user-ID, set-group-ID or sticky:
// a file root now owns must not become a root program.
constexpr mode_t kLockedBits = 0555;

using DirectoryVisit = std::function<void(int fd)>;
using OtherVisit = std::function<void(int entry, const struct stat& st)>;

// Visits `name` in `directory` and everything below it by descriptor, never
// following a link and never crossing into another mount. A directory is
// visited through its own descriptor: before its entries are listed
// (`directoriesFirst`), or after all of them have been visited. Anything else
// is visited through an O_PATH descriptor of the entry itself, with the status
// read from that descriptor: a rollback walks a tree that is back in a folder
// its owner can write, where a name may be swapped for a link at any moment,
// so nothing is ever changed by name. The tree walker keeps the descriptors
// bounded and an explicit stack the call depth.
void walkEntry(int directory, const std::string& name, bool directoriesFirst, const DirectoryVisit& onDirectory,
               const OtherVisit& onOther) {
  auto visitOther = [&](int parent, const std::string& entryName, bool mayBeGone) {
    const UniqueFd entry = OperationSecurity::openEntry(parent, entryName);
    if (!entry) {
      if (mayBeGone && errno == ENOENT) return;  // removed by its former owner before the lock
      throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
    }
    // A file mounted over an entry belongs to another file system: never
    // asked about, never changed.
    const std::uint64_t mount = mountOf(entry.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC);
    if (mount == 0 || mount != mountOf(parent, "", AT_EMPTY_PATH))
      throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
    onOther(entry.get(), st);
  };
  struct stat top {};
  if (::fstatat(directory, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0)
    throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
  if (!S_ISDIR(top.st_mode)) {
    visitOther(directory, name, false);
    return;
  }
  UniqueFd start = duplicateDescriptor(directory);
  if (!start) throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
  TreeWalk walk(std::move(start), "staged item", directoriesFirst ? onDirectory : DirectoryVisit());
  walk.enter(name);
  while (walk.depth() > 0) {
    const DirectoryEntry* entry = walk.next();
    if (entry == nullptr) {
      if (!directoriesFirst) onDirectory(walk.current());
      walk.leave();
      continue;
    }
    const std::string child = entry->name;
    // Only the type, without asking a file system mounted here (which the
    // walk then refuses to enter) to refresh anything.
    struct statx st {};
    if (::statx(walk.current(), child.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE,
                &st) != 0) {
      if (errno == ENOENT) continue;  // removed by its former owner before the lock
      throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
    }
    if (S_ISDIR(st.stx_mode)) {
      walk.enter(child);
    } else {
      visitOther(walk.current(), child, true);
    }
  }
}

EntryOwners::Entry recordOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_uid, st.st_gid, st.st_mode}; }

// Records what lock-down is about to change: nothing when the entry has the
// tree's owner and the mode of its kind, an exception otherwise. A tree built
// to have millions of differing entries is refused rather than recorded: the
// record must stay small enough to write and read back after a crash.
void record(EntryOwners& owners, const struct stat& st) {
  if (!owners.defaults) owners.defaults = EntryOwners::Defaults{st.st_uid, st.st_gid, {}, {}};
  EntryOwners::Defaults& defaults = *owners.defaults;
  bool matches = st.st_uid == defaults.uid && st.st_gid == defaults.gid;
  const mode_t bits = st.st_mode & 07777;
  std::optional<mode_t>* slot = S_ISDIR(st.st_mode)   ? &defaults.directoryMode
                                : S_ISREG(st.st_mode) ? &defaults.fileMode
                                                      : nullptr;
  if (slot != nullptr) {
    if (!*slot) *slot = bits;
    matches = matches && **slot == bits;
  } else if (!S_ISLNK(st.st_mode)) {
    matches = false;  // anything else keeps its own mode
  }
  if (matches) return;
  if (owners.entries.size() >= kMaxOwnerExceptions) throw HelperFailure::rejected(RefusalCode::stagedItemTooManyOwners);
  owners.entries.push_back(recordOf(st));
}

// What an entry found in a tree being given back had before lock-down: its
// exception, or else the defaults for an entry lock-down left root's (an entry
// with another hard link was never changed, and stays as it is).
std::optional<EntryOwners::Entry> savedOf(const EntryOwners& owners, const EntryOwners::Entry* exception,
                                          const struct stat& st) {
  if (exception != nullptr) return *exception;
  if (!owners.defaults || st.st_uid != 0 || st.st_gid != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) return std::nullopt;
  const EntryOwners::Defaults& defaults = *owners.defaults;
  EntryOwners::Entry entry{st.st_dev, st.st_ino, defaults.uid, defaults.gid, st.st_mode};
  if (S_ISDIR(st.st_mode)) {
    if (!defaults.directoryMode) return std::nullopt;
    entry.mode = (st.st_mode & S_IFMT) | *defaults.directoryMode;
  } else if (S_ISREG(st.st_mode)) {
    if (!defaults.fileMode) return std::nullopt;
    entry.mode = (st.st_mode & S_IFMT) | *defaults.fileMode;
  } else if (!S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  return entry;
}

struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

struct IdentityHash {
  std::size_t operator()(const Identity& id) const noexcept {
    return std::hash<ino_t>{}(id.inode) ^ (std::hash<dev_t>{}(id.device) << 1);
  }
};

// Locks one directory through its descriptor, first recording what it was.
void lockDirectoryRecorded(int fd, EntryOwners* changed) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
  if (changed != nullptr) record(*changed, st);
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, st.st_mode & kLockedBits) != 0) {
    throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
  }
}

}  // namespace

void lockDirectory(int fd) { lockDirectoryRecorded(fd, nullptr); }

void lockDownEntry(int directory, const std::string& name, EntryOwners& changed) {
  // A directory is locked through its own descriptor before it is listed:
  // from then on its former owner can add nothing to it, through any
  // descriptor, so the listing that follows is complete for good.
  const DirectoryVisit lockDirectory = [&](int fd) { lockDirectoryRecorded(fd, &changed); };
  const OtherVisit lockOther = [&](int entry, const struct stat& st) {
    if (st.st_nlink > 1) return;
    record(changed, st);
    if (!OperationSecurity::setOwner(entry, 0, 0)) throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
    if (!S_ISLNK(st.st_mode) && !OperationSecurity::setMode(entry, st.st_mode & kLockedBits)) {
      throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
    }
  };
  walkEntry(directory, name, true, lockDirectory, lockOther);
}

void requireRecordableOwners(int directory, const std::string& name) {
  // The record lock-down would make, kept only to be counted, read-only and
  // in the folder: refused here, the item never leaves it. The folder's owner
  // can keep the tree growing while it is walked unlocked, so the count stops
  // after a fixed number of entries and leaves the rest to lock-down, which
  // refuses the same way (and gives back what it changed) should the tree
  // have changed since.
  struct Refused {};
  struct Enough {};
  EntryOwners scratch;
  std::size_t visited = 0;
  auto count = [&](const struct stat& st) {
    if (++visited > kMaxCountedEntries) throw Enough();
    try {
      record(scratch, st);
    } catch (const HelperFailure&) {
      throw Refused();
    }
  };
  const DirectoryVisit countDirectory = [&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) count(st);
  };
  const OtherVisit countOther = [&](int, const struct stat& st) {
    if (st.st_nlink <= 1) count(st);
  };
  try {
    walkEntry(directory, name, true, countDirectory, countOther);
  } catch (const Refused&) {
    throw HelperFailure::rejected(RefusalCode::stagedItemTooManyOwners);
  } catch (...) {
    // Counted enough, or the tree could not be walked here: lock-down decides.
  }
}

void removeLockedDown(int directory, const std::string& name, const std::function<void()>& beforeEachDirectory) {
  // A directory about to be emptied needs only to be closed to its former
  // owner: root-owned and 0700, it stays writable by its owner, root, whose
  // unlinks then pass the ordinary permission check instead of the far slower
  // capability check that a directory without write bits would cost each one.
  OperationSecurity::removeTree(name, directory, [&](int fd) {
    if (beforeEachDirectory) beforeEachDirectory();
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0)
      throw HelperFailure::rejected(RefusalCode::stagedItemUnlockable);
  });
}

ModesBeforeLockDown::ModesBeforeLockDown(const EntryOwners& changed) : changed_(changed) {
  for (const EntryOwners::Entry& entry : changed.entries) byInode_.emplace(entry.inode, &entry);
}

mode_t ModesBeforeLockDown::operator()(const struct stat& st) const {
  const auto it = byInode_.find(st.st_ino);
  const EntryOwners::Entry* exception = it != byInode_.end() && it->second->device == st.st_dev ? it->second : nullptr;
  const std::optional<EntryOwners::Entry> saved = savedOf(changed_, exception, st);
  return saved ? saved->mode & 07777 : st.st_mode & 07777;
}

void restoreEntryOwners(int directory, const std::string& name, const EntryOwners& changed,
                        const std::function<void()>& beforeEachChange) noexcept {
  try {
    std::unordered_map<Identity, const EntryOwners::Entry*, IdentityHash> byIdentity;
    for (const EntryOwners::Entry& entry : changed.entries)
      byIdentity.emplace(Identity{entry.device, entry.inode}, &entry);
    auto saved = [&](const struct stat& st) {
      const auto it = byIdentity.find(Identity{st.st_dev, st.st_ino});
      return savedOf(changed, it == byIdentity.end() ? nullptr : it->second, st);
    };
    // Owner first: a change of owner clears set-user-ID bits that the mode
    // then restores. A directory gets its owner back only after everything in
    // it, so its owner can swap none of its names while they are restored.
    const DirectoryVisit restoreDirectory = [&](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return;
      if (const std::optional<EntryOwners::Entry> entry = saved(st)) {
        if (beforeEachChange) beforeEachChange();
        if (::fchown(fd, entry->uid, entry->gid) == 0) ::fchmod(fd, entry->mode & 07777);
      }
    };
    // Found by the identity of the descriptor that is changed: whatever a
    // name is swapped for meanwhile, only the recorded entry itself changes.
    const OtherVisit restoreOther = [&](int fd, const struct stat& st) {
      const std::optional<EntryOwners::Entry> entry = saved(st);
      if (!entry) return;
      if (beforeEachChange) beforeEachChange();
      if (!OperationSecurity::setOwner(fd, entry->uid, entry->gid)) return;
      if (!S_ISLNK(st.st_mode)) OperationSecurity::setMode(fd, entry->mode & 07777);
    };
    walkEntry(directory, name, false, restoreDirectory, restoreOther);
  } catch (...) {  // must not throw: called on the way out of a failure
    // What cannot be given back stays owned by root and unwritable: safe, if
    // less convenient for its owner.
  }
}

}  // namespace zelkakiv
