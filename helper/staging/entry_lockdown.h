// Entries taken out of a plug-in folder into a staging directory ("removed",
// "previous", "original-backup") may belong to a user who still holds
// descriptors on directories inside them, and who could go on adding entries
// through those until the staging directory can never be removed.
//
// lockDownEntry makes `name` in `directory` and everything below it
// unchangeable by anyone but root: every directory, and every entry that has
// no other hard link, becomes owned by 0:0 without write or special mode bits
// (links only change owner). It works top down by descriptor, and locks each
// directory before listing it, so whatever was added through a kept
// descriptor before the lock is found and locked too, and nothing can be added
// after it. An entry with another hard link is left as it is: changing it would
// change a file outside the tree, and a file never keeps a directory from being
// removed. Each change is recorded in `changed` before it is made, also when
// the walk then fails; raises HelperFailure::rejected("cannot lock staged
// item"), HelperFailure::rejected("staged item has too many entries with an
// owner or mode of their own to record") past kMaxOwnerExceptions, or the
// directory walk's std::system_error.
//
// requireRecordableOwners counts the same exceptions in the folder first.
//
// lockDirectory locks one directory through its descriptor the same way.
// removeLockedDown removes `name` in `directory` with everything below it,
// making each directory root's alone (0:0, 0700) before listing it: for an
// entry that is discarded, so nothing but the directories needs closing to its
// former owner (a file never keeps a directory from being removed). Both raise
// HelperFailure::rejected.
//
// restoreEntryOwners gives every entry recorded in `changed`, found again by
// device and inode below `name` in `directory`, its owner and mode back, for a
// rollback that returns the entry to its folder. Best effort; never throws:
// `beforeEachChange`, when given, is called before each entry is changed, and
// what it throws ends the walk there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelkakiv {

// What lock-down changed, kept small whatever the size of the tree: one owner
// and one mode for directories and one for files (those of the first of each
// met), and the entries that differ from them, at most kMaxOwnerExceptions.
// Entries without an exception are given the defaults back.
inline constexpr std::size_t kMaxOwnerExceptions = 1u << 16;

struct EntryOwners {
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  // the full st_mode
  };
  struct Defaults {
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<mode_t> directoryMode;  // permission bits
    std::optional<mode_t> fileMode;
    bool operator==(const Defaults&) const = default;
  };
  std::optional<Defaults> defaults;
  std::vector<Entry> entries;  // the exceptions
};

void lockDownEntry(int directory, const std::string& name, EntryOwners& changed);

void lockDirectory(int fd);

// Refuses, before anything moves, an item whose owners lock-down could not
// record (HelperFailure::rejected with lock-down's text). Read-only, and it
// looks at kMaxCountedEntries entries at most: lock-down stays the one that
// decides for the entries past those, or changed since. Twice what the
// record can hold: enough to see a tree over the limit, and short enough that
// an owner who keeps adding files while the count runs cannot hold the queue.
inline constexpr std::size_t kMaxCountedEntries = 1u << 17;
void requireRecordableOwners(int directory, const std::string& name);

// `beforeEachDirectory`, when given, is called before each directory is
// emptied; what it throws ends the removal, leaving the rest for later.
void removeLockedDown(int directory, const std::string& name,
                      const std::function<void()>& beforeEachDirectory = {});

// The permission bits an entry of a locked-down tree had before lock-down
// (its own for an entry lock-down did not change).
class ModesBeforeLockDown {
 public:
  explicit ModesBeforeLockDown(const EntryOwners& changed);
  mode_t operator()(const struct stat& st) const;

 private:
  const EntryOwners& changed_;
  std::unordered_map<ino_t, const EntryOwners::Entry*> byInode_;
};

void restoreEntryOwners(int directory, const std::string& name, const EntryOwners& changed,
                        const std::function<void()>& beforeEachChange = {}) noexcept;

}  // namespace zelkakiv
