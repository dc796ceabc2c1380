/*
 * Identifies the taken-out item and its folder by device and inode, puts both into an intent
 * record with one move, and writes that record through a descriptor on the staging directory.
 */
#include "tests/support/abandoned_staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "helper/staging/intent_record.h"
#include "platform/posix/unique_fd.h"
#include "tests/support/file_fixtures.h"

namespace zelkakiv::test {

void recordTakenOut(const std::string& staging, const std::string& folder, const std::string& bundle) {
  struct stat item {};
  struct stat parent {};
  // lstat takes the identity of the entry itself, even when it is a link, while the folder's path
  // is followed to the real directory.
  check(::lstat((staging + "/removed").c_str(), &item) == 0, "stat the taken-out item");
  check(::stat(folder.c_str(), &parent) == 0, "stat the folder");
  IntentRecord record;
  record.operation = "restoreBundle";
  record.folderPath = folder;
  record.folderDevice = parent.st_dev;
  record.folderInode = parent.st_ino;
  IntentMove move;
  move.fromName = bundle;
  move.toName = "removed";
  move.device = item.st_dev;
  move.inode = item.st_ino;
  record.moves.push_back(move);
  const UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  check(static_cast<bool>(fd), "open the staging directory");
  writeIntentRecord(fd.get(), record, true);
}

}  // namespace zelkakiv::test
