#include "helper/core/bundle_operations.h"

#include <optional>
#include <string>

#include "helper/core/operation_record.h"
#include "helper/security/file_operations.h"
#include "helper/security/plugin_roots.h"
#include "helper/security/redirected_folder.h"
#include "helper/security/signature_verification.h"
#include "helper/staging/entry_lockdown.h"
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

namespace zelkakiv::BundleOperations {
namespace {

namespace Security = OperationSecurity;

constexpr const char* kPrevious = "previous";
constexpr const char* kRemoved = "removed";
constexpr const char* kOriginalBackup = "original-backup";

// "copyBundle" and "swapBundle" differ only in where the installed bundle goes:
// into the staging directory (discarded), or to the backup name in the folder.
void placeBundle(const OperationRecord& record, const OperationContext& context, bool keepBackup) {
  // The input is the peer's: it is resolved and read with the peer's rights.
  const InputAccess input(context.peer);
  const std::string src = Security::source(required("source", record), input);
  const Destination dest = Security::destination(required("destination", record), false);
  std::optional<Destination> backupDest;
  if (keepBackup) backupDest = Security::backup(required("backup", record), dest);

  const UniqueFd dir = Security::openPluginDirectory(dest.root, true);
  OperationSnapshot snapshot(dir.get());
  // The signature is checked on the sealed copy, never on the peer's input,
  // which its owner could still change after the check.
  snapshot.copy(src, dest.name, input);
  Security::verifyBundle(dest.name, snapshot.fd());

  bool displaced = false;
  if (Security::exists(dest.name, dir.get())) {
    if (keepBackup) {
      Security::move(dest.name, dir.get(), dir.get(), backupDest->name);
    } else {
      Security::move(dest.name, dir.get(), snapshot.fd(), kPrevious);
    }
    displaced = true;
  }

  EntryOwners previousOwners;
  try {
    if (displaced && !keepBackup) lockDownEntry(snapshot.fd(), kPrevious, previousOwners);
    Security::move(dest.name, snapshot.fd(), dir.get(), dest.name);
  } catch (...) {
    if (!displaced) throw;
    try {
      if (keepBackup) {
        Security::move(backupDest->name, dir.get(), dir.get(), dest.name);
      } else {
        Security::move(kPrevious, snapshot.fd(), dir.get(), dest.name);
        restoreEntryOwners(dir.get(), dest.name, previousOwners);
      }
    } catch (...) {
      // The displaced bundle cannot go back: keep the staging directory so
      // that nothing is lost, and say where the bundle is.
      snapshot.preserve();
      const std::string location = keepBackup ? dest.root + "/" + backupDest->name : snapshot.path() + "/" + kPrevious;
      throw HelperFailure::rejected("replacement and rollback failed; original preserved at " + location);
    }
    throw;
  }
}

}  // namespace

void copyBundle(const OperationRecord& record, const OperationContext& context) { placeBundle(record, context, false); }

void swapBundle(const OperationRecord& record, const OperationContext& context) { placeBundle(record, context, true); }

void removeBundle(const OperationRecord& record, const OperationContext&) {
  const Destination dest = Security::destination(required("path", record), true);
  UniqueFd dir;
  try {
    dir = Security::openPluginDirectory(dest.root, false);
  } catch (const HelperFailure& failure) {
    if (failure.isMissingDirectory()) return;  // no folder, nothing to remove
    throw;
  }
  if (!Security::exists(dest.name, dir.get())) return;

  OperationSnapshot snapshot(dir.get());
  // Once the item has left the folder the removal has succeeded; deleting it
  // afterwards is clean-up whose failure is not reported. Each directory is
  // locked before it is listed, so a former owner who kept descriptors inside
  // cannot keep adding entries and with them the staging directory alive.
  Security::move(dest.name, dir.get(), snapshot.fd(), kRemoved);
  try {
    removeLockedDown(snapshot.fd(), kRemoved);
  } catch (...) {
    // The removal stands; what is left goes with the staging directory.
  }
}

// The backup is read from the plug-in folder, by root: it is no input of the peer's.
void restoreBundle(const OperationRecord& record, const OperationContext&) {
  const Destination dest = Security::destination(required("destination", record), false);
  const Destination backupDest = Security::backup(required("backup", record), dest);

  const UniqueFd dir = Security::openPluginDirectory(dest.root, false);
  if (!Security::exists(backupDest.name, dir.get())) return;

  OperationSnapshot snapshot(dir.get());
  Security::move(backupDest.name, dir.get(), snapshot.fd(), kOriginalBackup);

  EntryOwners backupOwners;
  EntryOwners previousOwners;
  bool previousTaken = false;
  try {
    lockDownEntry(snapshot.fd(), kOriginalBackup, backupOwners);
    // The backup sat in a folder others may have touched: verify a fresh,
    // sealed copy of it rather than the item itself.
    snapshot.copy(snapshot.path() + "/" + kOriginalBackup, dest.name);
    Security::verifyBundle(dest.name, snapshot.fd());
    if (Security::exists(dest.name, dir.get())) {
      Security::move(dest.name, dir.get(), snapshot.fd(), kPrevious);
      previousTaken = true;
      lockDownEntry(snapshot.fd(), kPrevious, previousOwners);
    }
    Security::move(dest.name, snapshot.fd(), dir.get(), dest.name);
  } catch (...) {
    // Put everything back where it was, with its owners and modes; whatever
    // cannot go back stays in the preserved staging directory. The first
    // failure is the one reported.
    if (previousTaken) {
      try {
        Security::move(kPrevious, snapshot.fd(), dir.get(), dest.name);
        restoreEntryOwners(dir.get(), dest.name, previousOwners);
      } catch (...) {
        snapshot.preserve();
      }
    }
    try {
      Security::move(kOriginalBackup, snapshot.fd(), dir.get(), backupDest.name);
      restoreEntryOwners(dir.get(), backupDest.name, backupOwners);
    } catch (...) {
      snapshot.preserve();
    }
    throw;
  }
}

}  // namespace zelkakiv::BundleOperations
