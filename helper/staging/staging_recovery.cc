#include "helper/staging/staging_recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "helper/security/file_operations.h"
#include "helper/security/plugin_roots.h"
#include "helper/security/redirected_folder.h"
#include "helper/security/trusted_directory.h"
#include "helper/staging/entry_lockdown.h"
#include "helper/staging/intent_record.h"
#include "helper/staging/operation_snapshot.h"
#include "platform/posix/directory_listing.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"
#include "platform/posix/tree_walk.h"
#include "platform/posix/unique_fd.h"

// Recovery runs as root over directories it did not create in this process, so
// it proves each one is ours before it touches anything, and it gives items
// back only by the same exclusive, descriptor-relative rename the operations
// use: an entry that took an item's name meanwhile is never replaced, and no
// path or link is followed on the way. Whatever it cannot prove or cannot put
// back it leaves where it is and says so: a guess could destroy the only copy
// of an installed plug-in.

namespace zelkakiv {
namespace {

namespace Security = OperationSecurity;

bool isGeneratedName(const std::string& name) {
  const std::string prefix = kStagingNamePrefix;
  if (name.size() != prefix.size() + kStagingNameRandomLength || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return true;
}

// Where the item is: at the place the move sends it, still where it came
// from, or at neither. The identity a rename keeps decides, not the name.
enum class Found { atTarget, atOrigin, nowhere };

// Only ENOENT says an entry is absent: any other failure (EIO, ENOMEM, ...)
// says nothing, and taken as "absent" it would make an unfinished copy look
// finished and discard the only copy of a bundle. It raises instead, and the
// directory is preserved.
bool holds(int directory, const std::string& name, const IntentMove& move) {
  if (directory < 0) return false;
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throwErrno("cannot examine " + name);
  }
  return st.st_dev == move.device && st.st_ino == move.inode;
}

class DirectoryRecovery {
 public:
  DirectoryRecovery(int parent, std::string parentPath, std::string name, std::vector<RecoveryNote>& notes,
                    std::chrono::steady_clock::time_point deadline)
      : parent_(parent), parentPath_(std::move(parentPath)), name_(std::move(name)), notes_(notes), deadline_(deadline) {}

  void run() {
    try {
      recover();
    } catch (const std::exception& failure) {
      note(path(), std::string(failure.what()) + "; the directory is preserved as it is");
    }
  }

 private:
  void recover() {
    if (!proveOurs()) return;
    std::optional<IntentRecord> record;
    try {
      record = readIntentRecord(staging_.get());
    } catch (const IntentRecordDamaged& damaged) {
      note(path(), std::string(damaged.what()) + "; the directory is preserved as it is");
      return;
    }
    // Without a record nothing left a plug-in folder: the record is made
    // durable before the first item leaves one.
    if (record && !isFinished(*record) && !giveBack(*record)) return;
    remove();
  }

  std::string path() const { return parentPath_ + "/" + name_; }

  void note(std::string where, std::string reason) { notes_.push_back({std::move(where), std::move(reason)}); }

  bool proveOurs() {
    staging_.reset(::openat(parent_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!staging_) {
      note(path(), errno == ELOOP || errno == ENOTDIR
                       ? "left alone: a link or not a directory"
                       : std::string("left alone: cannot be opened: ") + std::strerror(errno));
      return false;
    }
    struct stat st {};
    if (::fstat(staging_.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
      note(path(), "left alone: not a root-owned directory of mode 0700");
      return false;
    }
    // A live helper holds the lock for the whole operation: its directory is
    // not abandoned, whatever it looks like.
    if (::flock(staging_.get(), LOCK_EX | LOCK_NB) != 0) return false;
    // Still the directory under that name, now that it is ours.
    struct stat named {};
    if (::fstatat(parent_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
      return false;
    }
    return true;
  }

  // Finished when the record says so, or when the move that completes the
  // operation has happened, even if the helper died before it could note that.
  // That move is decided on the staging side alone: a staged item leaves the
  // directory only by it, and an item taken out for removal enters it only by it.
  bool isFinished(const IntentRecord& record) const {
    if (record.finished) return true;
    for (const IntentMove& move : record.moves) {
      if (!move.completes) continue;
      if (move.from == IntentPlace::staging) return !holds(staging_.get(), move.fromName, move);
      if (move.to == IntentPlace::staging) return holds(staging_.get(), move.toName, move);
    }
    return false;
  }

  // Opens the record's folder as the operations open folders, by descriptor
  // from "/" without links, and only if it is still the same directory. The
  // operations accept a plug-in folder that its owner may write (a user's own
  // folder, root:admin 0775), so recovery gives back into it under the same
  // rules: an exclusive rename that never replaces an entry, and owners and
  // modes restored on the entries themselves, never by name. Empty and a
  // reason when it cannot be opened that way.
  struct OpenedFolder {
    UniqueFd folder;
    std::string problem;
  };
  OpenedFolder openFolder(const IntentRecord& record) {
    try {
      UniqueFd folder = Security::openDirectory(record.folderPath);
      struct stat st {};
      if (::fstat(folder.get(), &st) != 0 || st.st_dev != record.folderDevice || st.st_ino != record.folderInode) {
        return {{}, "the plug-in folder " + record.folderPath + " is no longer the same directory"};
      }
      return {std::move(folder), {}};
    } catch (const std::exception& failure) {
      return {{}, "the plug-in folder " + record.folderPath + " cannot be opened safely: " + failure.what()};
    }
  }

  // Puts back every item that came out of the folder, last move first. True
  // when nothing is left in the staging directory that belongs elsewhere.
  bool giveBack(const IntentRecord& record) {
    const OpenedFolder opened = openFolder(record);
    const UniqueFd& folder = opened.folder;
    const std::string& folderProblem = opened.problem;
    auto directoryOf = [&](IntentPlace place) { return place == IntentPlace::folder ? folder.get() : staging_.get(); };
    bool allBack = true;
    bool gaveBack = false;
    for (auto move = record.moves.rbegin(); move != record.moves.rend(); ++move) {
      if (move->from != IntentPlace::folder) continue;  // only folder items need to go back
      // An item that went to another name in the folder can only be looked
      // for in the folder; one that came into staging is found there.
      const bool moved =
          (move->to == IntentPlace::staging || folder) && holds(directoryOf(move->to), move->toName, *move);
      const std::string itemPath = (move->to == IntentPlace::staging ? path() : record.folderPath) + "/" + move->toName;
      if (!moved) {
        if (move->to == IntentPlace::folder && !folder) note(itemPath, folderProblem);
        continue;  // never left, or not ours to find
      }
      std::string why;
      if (!folder) {
        why = folderProblem;
      } else {
        try {
          Security::move(move->toName, directoryOf(move->to), folder.get(), move->fromName);
          if (move->to == IntentPlace::staging) restoreEntryOwners(folder.get(), move->fromName, move->owners);
          gaveBack = true;
          continue;
        } catch (const std::exception& failure) {
          why = "cannot go back to " + record.folderPath + "/" + move->fromName + ": " + failure.what();
        }
      }
      if (move->to == IntentPlace::staging) {
        allBack = false;
        note(itemPath, why + "; the staging directory is preserved");
      } else {
        note(itemPath, why + "; it stays under this name");
      }
    }
    // What went back is on disk before the record that speaks for it goes
    // with the staging directory: after a power cut in between, the next
    // start finds the record again and the items where they went.
    if (gaveBack && ::fsync(folder.get()) != 0) {
      note(path(), std::string("what went back to ") + record.folderPath +
                       " cannot be made durable: " + std::strerror(errno) + "; the directory is preserved");
      return false;
    }
    return allBack;
  }

  // Lock-down may have left directories without write bits, and a former
  // owner may hold descriptors inside; each directory is closed to everyone but
  // root before it is emptied, as the operations' own teardown does.
  void remove() {
    try {
      removeLockedDown(parent_, name_, [&] {
        if (std::chrono::steady_clock::now() > deadline_) throw OutOfTime();
      });
    } catch (const OutOfTime&) {
      note(path(), "removal left for the next start: recovery's time at this start is spent");
    } catch (const std::exception& failure) {
      note(path(), std::string("cannot be removed: ") + failure.what());
    }
  }

  int parent_;
  std::string parentPath_;
  std::string name_;
  struct OutOfTime {};

  std::vector<RecoveryNote>& notes_;
  std::chrono::steady_clock::time_point deadline_;
  UniqueFd staging_;
};

struct Identity {
  dev_t device;
  ino_t inode;
  auto operator<=>(const Identity&) const = default;
};

}  // namespace

void recoverStagingParent(int parent, const std::string& parentPath, std::vector<RecoveryNote>& notes,
                          std::chrono::steady_clock::time_point deadline) noexcept {
  try {
    for (const DirectoryEntry& entry : listDirectory(parent, "staging parent")) {
      if (!isGeneratedName(entry.name)) continue;
      DirectoryRecovery(parent, parentPath, entry.name, notes, deadline).run();
    }
  } catch (const std::exception& failure) {
    notes.push_back({parentPath, std::string("staging directories cannot be listed: ") + failure.what(), true});
  }
}

std::vector<RecoveryNote> recoverAbandonedStaging() noexcept {
  std::vector<RecoveryNote> notes;
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryBudget;
  try {
    std::set<Identity> seen;
    auto visit = [&](UniqueFd parent, const std::string& parentPath) {
      struct stat st {};
      if (::fstat(parent.get(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
      recoverStagingParent(parent.get(), parentPath, notes, deadline);
    };
    dev_t systemDevice = 0;
    std::uint64_t systemMount = 0;
    try {
      UniqueFd system = Security::openDirectory(kDefaultStagingParent);
      requireTrustedStagingParent();
      struct stat st {};
      if (::fstat(system.get(), &st) == 0) systemDevice = st.st_dev;
      systemMount = mountOf(system.get(), "", AT_EMPTY_PATH);
      visit(std::move(system), kDefaultStagingParent);
    } catch (const std::exception& failure) {
      // The operations refuse to stage under a parent that is not root's
      // alone; recovery leaves what is there alone too, and says why.
      notes.push_back({kDefaultStagingParent,
                       std::string("not examined: it must be a root-owned directory that only root can write, "
                                   "reached without a link, for staging directories to be recovered (") +
                           failure.what() + ")",
                       true});
    }
    // A plug-in folder on another volume holds its own staging directories.
    // A folder that is missing, or that is not trusted now, is not looked into.
    for (const auto& [root, extension] : Security::roots()) {
      try {
        UniqueFd folder = Security::openPluginDirectory(root, Security::OpenDirectory::existing);
        struct stat st {};
        // The operations stage in the folder itself unless it is on the
        // system volume's own mount (a bind mount shares the device only).
        if (::fstat(folder.get(), &st) != 0) continue;
        if (st.st_dev == systemDevice && mountOf(folder.get(), "", AT_EMPTY_PATH) == systemMount) continue;
        const std::string folderPath = pathOfDirectory(folder.get());
        Security::requireTrustedDirectoryPath(folderPath);
        visit(std::move(folder), folderPath);
      } catch (const std::exception&) {
      }
    }
  } catch (...) {  // must not throw: recovery never stops the start
  }
  return notes;
}

}  // namespace zelkakiv
