#include "helper/staging/staging_recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "helper/security/file_operations.h"
#include "helper/security/plugin_roots.h"
#include "helper/security/redirected_folder.h"
#include "helper/security/trusted_directory.h"
#include "helper/staging/entry_lockdown.h"
#include "helper/staging/intent_record.h"
#include "helper/staging/operation_snapshot.h"
#include "platform/posix/descriptors.h"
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

// Raised in a directory's recovery once it has been given up, before its next
// change: the recovery ends there and changes nothing more. Not a
// std::exception, so no handler on the way takes it for a failure to report.
struct Abandoned {};

// What one directory's recovery shares with the thread waiting for it. The
// recovery runs on a thread of its own, so that one stuck in a call that never
// returns (a file system whose server stopped answering leaves a thread in an
// uninterruptible wait) holds nothing else up: the waiting thread gives it up
// once no step was made for the stall budget. From then on the stuck thread
// may wake at any time, while batches run in the plug-in folders: every change
// it would make is preceded by step(), which refuses once it is given up, and
// its later notes are dropped. Its directory stays locked by its descriptor
// until it ends, so no other helper touches it meanwhile.
class RecoveryWatch {
 public:
  explicit RecoveryWatch(UniqueFd parent) : parent_(std::move(parent)) {}

  int parent() const { return parent_.get(); }

  // Before every change, and at each entry of a long one: raises Abandoned
  // once given up, and otherwise counts as progress.
  void step() {
    const std::lock_guard lock(mutex_);
    if (abandoned_) throw Abandoned();
    lastStep_ = std::chrono::steady_clock::now();
  }

  void note(RecoveryNote note) {
    const std::lock_guard lock(mutex_);
    if (!abandoned_) notes_.push_back(std::move(note));
  }

  void finish() {
    const std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  // Waits until the recovery ends, or gives it up once it made no step for
  // `stall`; its notes so far go to `notes`. True when given up.
  bool waitOrGiveUp(std::chrono::steady_clock::duration stall, std::vector<RecoveryNote>& notes) {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const auto due = lastStep_ + stall;
      if (std::chrono::steady_clock::now() >= due) {
        abandoned_ = true;
        break;
      }
      changed_.wait_until(lock, due);
    }
    for (RecoveryNote& note : notes_) notes.push_back(std::move(note));
    notes_.clear();
    return abandoned_;
  }

 private:
  UniqueFd parent_;  // its own descriptor: the caller's may be closed before a stuck recovery ends
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point lastStep_ = std::chrono::steady_clock::now();
  bool done_ = false;
  bool abandoned_ = false;
  std::vector<RecoveryNote> notes_;
};

// How long a directory's recovery may go without a step before it is given
// up. A development build takes another from ZELKAKIV_TEST_RECOVERY_STALL_SECONDS,
// so that a test holding recovery in a call need not wait a minute.
std::chrono::seconds stallBudget() {
#ifdef ZELKAKIV_TEST_RECOVERY_STALL_KNOB
  // secure_getenv: never from a set-ID start, where the environment is the
  // caller's. The daemon's environment is root's.
  if (const char* text = ::secure_getenv("ZELKAKIV_TEST_RECOVERY_STALL_SECONDS"); text != nullptr) {
    long seconds = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, seconds);
    if (error == std::errc() && last == end && seconds > 0 && seconds <= 3600) return std::chrono::seconds(seconds);
  }
#endif
  return kRecoveryStallBudget;
}

class DirectoryRecovery {
 public:
  DirectoryRecovery(RecoveryWatch& watch, std::string parentPath, std::string name,
                    std::chrono::steady_clock::time_point deadline)
      : watch_(watch),
        parent_(watch.parent()),
        parentPath_(std::move(parentPath)),
        name_(std::move(name)),
        deadline_(deadline) {}

  void run() noexcept {
    try {
      recover();
    } catch (const Abandoned&) {
      // Given up and already reported by the thread that waited for it.
    } catch (const std::exception& failure) {
      note(path(), std::string(failure.what()) + "; the directory is preserved as it is");
    } catch (...) {  // the top of the recovery's own thread: nothing may escape it
      note(path(), "recovery failed; the directory is preserved as it is");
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

  void note(std::string where, std::string reason) { watch_.note({std::move(where), std::move(reason)}); }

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
          watch_.step();
          Security::move(move->toName, directoryOf(move->to), folder.get(), move->fromName);
          if (move->to == IntentPlace::staging) {
            restoreEntryOwners(folder.get(), move->fromName, move->owners, [&] { watch_.step(); });
          }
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
    // The owners' walk swallows what stops it: given up there, nothing more.
    watch_.step();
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
      watch_.step();
      removeLockedDown(parent_, name_, [&] {
        watch_.step();
        if (std::chrono::steady_clock::now() > deadline_) throw OutOfTime();
      });
    } catch (const OutOfTime&) {
      note(path(), "removal left for the next start: recovery's time at this start is spent");
    } catch (const std::exception& failure) {
      note(path(), std::string("cannot be removed: ") + failure.what());
    }
  }

  RecoveryWatch& watch_;
  int parent_;
  std::string parentPath_;
  std::string name_;
  struct OutOfTime {};

  std::chrono::steady_clock::time_point deadline_;
  UniqueFd staging_;
};

struct Identity {
  dev_t device;
  ino_t inode;
  auto operator<=>(const Identity&) const = default;
};

// Recovers one directory on a thread of its own, and gives it up, left in
// place and reported, when that thread stops making steps.
void recoverDirectory(int parent, const std::string& parentPath, const std::string& name,
                      std::vector<RecoveryNote>& notes, std::chrono::steady_clock::time_point deadline) {
  UniqueFd own = duplicateDescriptor(parent);
  if (!own) {
    notes.push_back({parentPath + "/" + name, std::string("left alone: cannot be examined: ") + std::strerror(errno)});
    return;
  }
  auto watch = std::make_shared<RecoveryWatch>(std::move(own));
  auto work = [watch, parentPath, name, deadline] {
    DirectoryRecovery(*watch, parentPath, name, deadline).run();
    watch->finish();
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();  // no thread to spare: unguarded, as before there were any
  }
  const std::chrono::seconds stall = stallBudget();
  if (watch->waitOrGiveUp(stall, notes)) {
    notes.push_back({parentPath + "/" + name,
                     "left in place: its recovery made no progress for " + std::to_string(stall.count()) +
                         " s (a file system that does not answer?); it stays locked while that lasts, nothing more "
                         "is changed in it at this start, and it is examined again at the next"});
  }
}

}  // namespace

void recoverStagingParent(int parent, const std::string& parentPath, std::vector<RecoveryNote>& notes,
                          std::chrono::steady_clock::time_point deadline) noexcept {
  try {
    for (const DirectoryEntry& entry : listDirectory(parent, "staging parent")) {
      if (!isGeneratedName(entry.name)) continue;
      recoverDirectory(parent, parentPath, entry.name, notes, deadline);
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
