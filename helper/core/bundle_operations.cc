#include "helper/core/bundle_operations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "helper/core/operation_record.h"
#include "helper/security/file_operations.h"
#include "helper/security/plugin_roots.h"
#include "helper/security/redirected_folder.h"
#include "helper/security/signature_verification.h"
#include "helper/staging/entry_lockdown.h"
#include "helper/staging/intent_record.h"
#include "helper/staging/operation_snapshot.h"
#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"

// Every procedure holds at most one plug-in folder descriptor and one snapshot.
// They are declared in that order, so on every path (success, failure, rollback)
// the snapshot is released first, deleting its staging directory relative to
// its own descriptors, and the folder descriptor is closed last.
//
// Nothing in a plug-in folder is ever overwritten or deleted in place: items
// leave only by an exclusive rename into the staging directory or to a backup
// name, so an item that appears in the folder meanwhile makes a step fail
// instead of being replaced, and every failure has a way back.
//
// An item renamed into a staging directory is locked down before anything else
// is done with it: its former owner may hold descriptors on directories inside
// it and must not be able to keep it, and so the staging directory, alive by
// adding entries. A rollback that puts it back gives it its owners back.
//
// A helper can die at any instruction (killed, out of memory, power cut). So
// before the first item leaves a plug-in folder, the staging directory holds a
// durable intent record naming the folder and every move with the identity of
// the item it moves; recovery (helper/staging/staging_recovery) reads it after
// a crash and puts back whatever left a folder. Only the record that precedes
// a move out of a folder is made durable: the owners lock-down changed and the
// mark of a finished operation only refine it, and recovery tells a finished
// operation from the staging directory itself.

namespace zelkakiv::BundleOperations {
namespace {

namespace Security = OperationSecurity;

constexpr const char* kPrevious = "previous";
constexpr const char* kRemoved = "removed";
constexpr const char* kOriginalBackup = "original-backup";

std::optional<struct stat> entryStatus(int directory, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

IntentRecord beginIntent(const char* operation, int folder) {
  IntentRecord intent;
  intent.operation = operation;
  intent.folderPath = pathOfDirectory(folder);
  struct stat st {};
  if (::fstat(folder, &st) != 0) throw HelperFailure::rejected(RefusalCode::stagingFilesystemUninspectable);
  intent.folderDevice = st.st_dev;
  intent.folderInode = st.st_ino;
  return intent;
}

IntentMove intentMove(IntentPlace from, std::string fromName, IntentPlace to, std::string toName,
                      const struct stat& item, bool completes = false) {
  IntentMove move;
  move.from = from;
  move.fromName = std::move(fromName);
  move.to = to;
  move.toName = std::move(toName);
  move.device = item.st_dev;
  move.inode = item.st_ino;
  move.completes = completes;
  return move;
}

// The operation is done: the mark comes before teardown deletes anything.
// Its failure changes nothing: recovery also tells a finished operation by
// where its completing move left the item.
void markFinished(IntentRecord& intent, int staging) noexcept {
  intent.finished = true;
  try {
    writeIntentRecord(staging, intent, RecordWrite::plain);
  } catch (...) {  // must not throw: its failure changes nothing
  }
}

// An update that only refines the record (owners to give back); a helper that
// dies before it reaches the disk puts the item back root-owned, losing nothing.
void refineIntent(const IntentRecord& intent, int staging) noexcept {
  try {
    writeIntentRecord(staging, intent, RecordWrite::plain);
  } catch (...) {  // must not throw: its failure changes nothing
  }
}

// "copyBundle" and "swapBundle" differ only in where the installed bundle goes:
// into the staging directory (discarded), or to the backup name in the folder.
void placeBundle(const OperationRecord& record, const OperationContext& context, bool keepBackup) {
  // The input is the peer's: it is resolved and read with the peer's rights.
  const InputAccess input(context.peer);
  const std::string src = Security::source(required("source", record), input);
  const Destination dest = Security::destination(required("destination", record), false);
  std::optional<Destination> backupDest;
  if (keepBackup) backupDest = Security::backup(required("backup", record), dest);

  const UniqueFd dir = Security::openPluginDirectory(dest.root, Security::OpenDirectory::create);
  // A bundle that could not be given back with its owners after a crash is
  // refused while it is still in its folder.
  if (!keepBackup && entryStatus(dir.get(), dest.name)) requireRecordableOwners(dir.get(), dest.name);
  OperationSnapshot snapshot(dir.get());
  // The signature is checked on the sealed copy, never on the peer's input,
  // which its owner could still change after the check.
  snapshot.copy(src, dest.name, input);
  Security::verifyBundle(dest.name, snapshot.fd());

  IntentRecord intent = beginIntent(keepBackup ? "swapBundle" : "copyBundle", dir.get());
  const std::optional<struct stat> installed = entryStatus(dir.get(), dest.name);
  if (installed) {
    intent.moves.push_back(
        keepBackup ? intentMove(IntentPlace::folder, dest.name, IntentPlace::folder, backupDest->name, *installed)
                   : intentMove(IntentPlace::folder, dest.name, IntentPlace::staging, kPrevious, *installed));
  }
  const std::optional<struct stat> staged = entryStatus(snapshot.fd(), dest.name);
  if (!staged) throw HelperFailure::rejected(RefusalCode::stagedInputUnstatable);
  intent.moves.push_back(intentMove(IntentPlace::staging, dest.name, IntentPlace::folder, dest.name, *staged, true));
  writeIntentRecord(snapshot.fd(), intent, RecordWrite::durable);

  bool displaced = false;
  if (installed) {
    if (keepBackup) {
      Security::move(dest.name, dir.get(), dir.get(), backupDest->name);
    } else {
      Security::move(dest.name, dir.get(), snapshot.fd(), kPrevious);
    }
    displaced = true;
  }

  EntryOwners previousOwners;
  try {
    if (displaced && !keepBackup) {
      lockDownEntry(snapshot.fd(), kPrevious, previousOwners);
      intent.moves.front().owners = previousOwners;
      refineIntent(intent, snapshot.fd());
    }
    Security::move(dest.name, snapshot.fd(), dir.get(), dest.name);
  } catch (...) {  // any failure: put back what moved, then report it
    if (!displaced) throw;
    try {
      if (keepBackup) {
        Security::move(backupDest->name, dir.get(), dir.get(), dest.name);
      } else {
        Security::move(kPrevious, snapshot.fd(), dir.get(), dest.name);
        restoreEntryOwners(dir.get(), dest.name, previousOwners);
      }
    } catch (...) {  // any failure: keep what cannot go back
      // The displaced bundle cannot go back: keep the staging directory so
      // that nothing is lost, and say where the bundle is.
      snapshot.preserve();
      const std::string location = keepBackup ? dest.root + "/" + backupDest->name : snapshot.path() + "/" + kPrevious;
      throw HelperFailure::rejected(RefusalCode::rollbackFailed, {location});
    }
    throw;
  }
  markFinished(intent, snapshot.fd());
}

}  // namespace

void copyBundle(const OperationRecord& record, const OperationContext& context) { placeBundle(record, context, false); }

void swapBundle(const OperationRecord& record, const OperationContext& context) { placeBundle(record, context, true); }

void removeBundle(const OperationRecord& record, const OperationContext&) {
  const Destination dest = Security::destination(required("path", record), true);
  UniqueFd dir;
  try {
    dir = Security::openPluginDirectory(dest.root, Security::OpenDirectory::existing);
  } catch (const HelperFailure& failure) {
    if (failure.isMissingDirectory()) return;  // no folder, nothing to remove
    throw;
  }
  const std::optional<struct stat> item = entryStatus(dir.get(), dest.name);
  if (!item) return;

  OperationSnapshot snapshot(dir.get());
  IntentRecord intent = beginIntent("removeBundle", dir.get());
  intent.moves.push_back(intentMove(IntentPlace::folder, dest.name, IntentPlace::staging, kRemoved, *item, true));
  writeIntentRecord(snapshot.fd(), intent, RecordWrite::durable);
  // Once the item has left the folder the removal has succeeded; deleting it
  // afterwards is clean-up whose failure is not reported. Each directory is
  // locked before it is listed, so a former owner who kept descriptors inside
  // cannot keep adding entries and with them the staging directory alive.
  Security::move(dest.name, dir.get(), snapshot.fd(), kRemoved);
  markFinished(intent, snapshot.fd());
  try {
    removeLockedDown(snapshot.fd(), kRemoved);
  } catch (const std::exception&) {
    // The removal stands; what is left goes with the staging directory.
  }
}

// The backup is read from the plug-in folder, by root: it is no input of the peer's.
void restoreBundle(const OperationRecord& record, const OperationContext&) {
  const Destination dest = Security::destination(required("destination", record), false);
  const Destination backupDest = Security::backup(required("backup", record), dest);

  const UniqueFd dir = Security::openPluginDirectory(dest.root, Security::OpenDirectory::existing);
  const std::optional<struct stat> backupItem = entryStatus(dir.get(), backupDest.name);
  if (!backupItem) return;

  requireRecordableOwners(dir.get(), backupDest.name);
  if (entryStatus(dir.get(), dest.name)) requireRecordableOwners(dir.get(), dest.name);
  OperationSnapshot snapshot(dir.get());
  // The backup sits in the staging directory through the whole copy and
  // signature check; the record says where it came from all that time.
  IntentRecord intent = beginIntent("restoreBundle", dir.get());
  intent.moves.push_back(
      intentMove(IntentPlace::folder, backupDest.name, IntentPlace::staging, kOriginalBackup, *backupItem));
  writeIntentRecord(snapshot.fd(), intent, RecordWrite::durable);
  Security::move(backupDest.name, dir.get(), snapshot.fd(), kOriginalBackup);

  EntryOwners backupOwners;
  EntryOwners previousOwners;
  bool previousTaken = false;
  try {
    lockDownEntry(snapshot.fd(), kOriginalBackup, backupOwners);
    // The copy and the check below can take seconds for a large bundle: a
    // helper that dies meanwhile gives the backup back with its owners.
    intent.moves.front().owners = backupOwners;
    refineIntent(intent, snapshot.fd());
    // The backup sat in a folder others may have touched: verify a fresh,
    // sealed copy of it rather than the item itself.
    // The copy takes the modes the backup had before its lock-down, which
    // sealing then narrows as for any input.
    snapshot.copyStaged(kOriginalBackup, dest.name, ModesBeforeLockDown(backupOwners));
    Security::verifyBundle(dest.name, snapshot.fd());
    // One durable update before the next item leaves the folder: the
    // installed bundle about to be displaced and the completing move.
    const std::optional<struct stat> installed = entryStatus(dir.get(), dest.name);
    if (installed) {
      intent.moves.push_back(intentMove(IntentPlace::folder, dest.name, IntentPlace::staging, kPrevious, *installed));
    }
    const std::optional<struct stat> staged = entryStatus(snapshot.fd(), dest.name);
    if (!staged) throw HelperFailure::rejected(RefusalCode::stagedInputUnstatable);
    intent.moves.push_back(intentMove(IntentPlace::staging, dest.name, IntentPlace::folder, dest.name, *staged, true));
    writeIntentRecord(snapshot.fd(), intent, RecordWrite::durable);
    if (installed) {
      Security::move(dest.name, dir.get(), snapshot.fd(), kPrevious);
      previousTaken = true;
      lockDownEntry(snapshot.fd(), kPrevious, previousOwners);
      intent.moves[1].owners = previousOwners;
      refineIntent(intent, snapshot.fd());
    }
    Security::move(dest.name, snapshot.fd(), dir.get(), dest.name);
  } catch (...) {  // any failure: put back what moved, then report it
    // Put everything back where it was, with its owners and modes; whatever
    // cannot go back stays in the preserved staging directory. The first
    // failure is the one reported.
    if (previousTaken) {
      try {
        Security::move(kPrevious, snapshot.fd(), dir.get(), dest.name);
        restoreEntryOwners(dir.get(), dest.name, previousOwners);
      } catch (...) {  // any failure: keep what cannot go back
        snapshot.preserve();
      }
    }
    try {
      Security::move(kOriginalBackup, snapshot.fd(), dir.get(), backupDest.name);
      restoreEntryOwners(dir.get(), backupDest.name, backupOwners);
    } catch (...) {  // any failure: keep what cannot go back
      snapshot.preserve();
    }
    throw;
  }
  markFinished(intent, snapshot.fd());
}

}  // namespace zelkakiv::BundleOperations
