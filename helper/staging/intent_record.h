// The intent record: what an operation is about to take out of a plug-in folder,
// kept in its staging directory under "intent", so that whoever finds the
// directory after the helper died knows what belongs back where. It names the
// folder (path, device, inode) and each move (from, to, the item's device and
// inode, the owners it had before lock-down) and holds no user data.
//
// writeIntentRecord replaces the record by a new file renamed over the old one,
// so a reader finds the old or the new record, never a torn or empty one (the
// new file is always fsynced before the rename); `durable` also fsyncs the
// staging directory, so the new record is the one found after a power cut. Raises
// std::system_error. readIntentRecord returns nothing when there is no record
// and raises IntentRecordDamaged for one it cannot read or does not know.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/staging/entry_lockdown.h"

namespace zelkakiv {

inline constexpr int kIntentRecordVersion = 2;
inline constexpr const char* kIntentRecordName = "intent";

enum class IntentPlace { folder, staging };

struct IntentMove {
  IntentPlace from = IntentPlace::folder;
  std::string fromName;
  IntentPlace to = IntentPlace::staging;
  std::string toName;
  dev_t device = 0;  // the item's identity, which a rename keeps
  ino_t inode = 0;
  // The move that completes the operation: once it has happened, the
  // operation is finished whatever else the record says.
  bool completes = false;
  EntryOwners owners;  // what lock-down changed, to give back on the way home
};

struct IntentRecord {
  std::string operation;
  std::string folderPath;
  dev_t folderDevice = 0;
  ino_t folderInode = 0;
  std::vector<IntentMove> moves;
  bool finished = false;
};

class IntentRecordDamaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// durable: the record and the directory entry are synced before this returns,
// for the records recovery relies on; plain: left to the kernel's writeback.
enum class RecordWrite { plain, durable };
void writeIntentRecord(int stagingDirectory, const IntentRecord& record, RecordWrite write);
// The same with the choice as a flag, for callers that carry it as data.
inline void writeIntentRecord(int stagingDirectory, const IntentRecord& record, bool durable) {
  writeIntentRecord(stagingDirectory, record, durable ? RecordWrite::durable : RecordWrite::plain);
}

std::optional<IntentRecord> readIntentRecord(int stagingDirectory);

// The record's text, and its reading back (raises IntentRecordDamaged).
std::string encodeIntentRecord(const IntentRecord& record);
IntentRecord decodeIntentRecord(const std::string& text);

}  // namespace zelkakiv
