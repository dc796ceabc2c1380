#include "helper/staging/intent_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/posix/bounded_read.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/path_text.h"
#include "platform/posix/system_error.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {
namespace {

using nlohmann::json;

constexpr const char* kNewRecordName = "intent.new";
// A record holds at most kMaxOwnerExceptions owner entries for each of its few
// moves, one small array each: a few MiB at most, read at start without a
// second thought.
constexpr off_t kMaxRecordBytes = 16 * 1024 * 1024;

const char* placeName(IntentPlace place) { return place == IntentPlace::folder ? "folder" : "staging"; }

[[noreturn]] void damaged(const std::string& why) { throw IntentRecordDamaged("intent record is damaged: " + why); }

IntentPlace placeOf(const json& value) {
  if (value == "folder") return IntentPlace::folder;
  if (value == "staging") return IntentPlace::staging;
  damaged("unknown place");
}

// Numbers are taken only as what they are: a negative or fractional number is
// damage, not something to convert.
template <class Number>
Number numberOf(const json& value) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<Number>::max()) {
    damaged("a number is out of range");
  }
  return static_cast<Number>(value.get<std::uint64_t>());
}

std::string nameOf(const json& value) {
  const std::string name = value.get<std::string>();
  if (!isSingleName(name)) damaged("a name is not a single component");
  return name;
}

void writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = retryOnInterrupt([&] { return ::write(fd, data, left); });
    if (written <= 0) throwErrno("cannot write intent record");
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string encodeIntentRecord(const IntentRecord& record) {
  json moves = json::array();
  for (const IntentMove& move : record.moves) {
    json exceptions = json::array();
    for (const EntryOwners::Entry& entry : move.owners.entries) {
      exceptions.push_back(
          {std::uint64_t{entry.device}, std::uint64_t{entry.inode}, entry.uid, entry.gid, entry.mode});
    }
    json owners = {{"exceptions", std::move(exceptions)}};
    if (const auto& defaults = move.owners.defaults) {
      owners["uid"] = defaults->uid;
      owners["gid"] = defaults->gid;
      if (defaults->directoryMode) owners["directoryMode"] = *defaults->directoryMode;
      if (defaults->fileMode) owners["fileMode"] = *defaults->fileMode;
    }
    moves.push_back({{"from", placeName(move.from)},
                     {"fromName", move.fromName},
                     {"to", placeName(move.to)},
                     {"toName", move.toName},
                     {"device", std::uint64_t{move.device}},
                     {"inode", std::uint64_t{move.inode}},
                     {"completes", move.completes},
                     {"owners", std::move(owners)}});
  }
  const json document = {{"version", kIntentRecordVersion},
                         {"operation", record.operation},
                         {"folder",
                          {{"path", record.folderPath},
                           {"device", std::uint64_t{record.folderDevice}},
                           {"inode", std::uint64_t{record.folderInode}}}},
                         {"moves", std::move(moves)},
                         {"finished", record.finished}};
  return document.dump();
}

IntentRecord decodeIntentRecord(const std::string& text) {
  IntentRecord record;
  try {
    const json document = json::parse(text);
    const json& versionField = document.at("version");
    if (versionField != 1 && versionField != kIntentRecordVersion) damaged("unknown version");
    const int version = versionField.get<int>();
    record.operation = document.at("operation").get<std::string>();
    const json& folder = document.at("folder");
    record.folderPath = folder.at("path").get<std::string>();
    if (!record.folderPath.starts_with("/")) damaged("the folder path is not absolute");
    record.folderDevice = numberOf<dev_t>(folder.at("device"));
    record.folderInode = numberOf<ino_t>(folder.at("inode"));
    for (const json& item : document.at("moves")) {
      IntentMove move;
      move.from = placeOf(item.at("from"));
      move.fromName = nameOf(item.at("fromName"));
      move.to = placeOf(item.at("to"));
      move.toName = nameOf(item.at("toName"));
      move.device = numberOf<dev_t>(item.at("device"));
      move.inode = numberOf<ino_t>(item.at("inode"));
      move.completes = item.at("completes").get<bool>();
      // Version 1 listed every changed entry; version 2 keeps the tree's
      // owner and modes once and lists only the entries that differ.
      const json& owners = item.at("owners");
      const json& exceptions = version == 1 ? owners : owners.at("exceptions");
      if (!exceptions.is_array() || exceptions.size() > kMaxOwnerExceptions) damaged("too many owner entries");
      for (const json& owner : exceptions) {
        if (!owner.is_array() || owner.size() != 5) damaged("an owner entry has the wrong shape");
        move.owners.entries.push_back({numberOf<dev_t>(owner[0]), numberOf<ino_t>(owner[1]), numberOf<uid_t>(owner[2]),
                                       numberOf<gid_t>(owner[3]), numberOf<mode_t>(owner[4])});
      }
      if (version != 1 && owners.contains("uid")) {
        EntryOwners::Defaults defaults;
        defaults.uid = numberOf<uid_t>(owners.at("uid"));
        defaults.gid = numberOf<gid_t>(owners.at("gid"));
        if (owners.contains("directoryMode")) defaults.directoryMode = numberOf<mode_t>(owners["directoryMode"]) & 07777;
        if (owners.contains("fileMode")) defaults.fileMode = numberOf<mode_t>(owners["fileMode"]) & 07777;
        move.owners.defaults = defaults;
      }
      record.moves.push_back(std::move(move));
    }
    record.finished = document.at("finished").get<bool>();
  } catch (const IntentRecordDamaged&) {
    throw;
  } catch (const std::exception&) {
    damaged("unreadable");
  }
  return record;
}

void writeIntentRecord(int stagingDirectory, const IntentRecord& record, RecordWrite write) {
  const bool durable = write == RecordWrite::durable;
  const std::string text = encodeIntentRecord(record);
  // A new file under a name of its own, renamed over the old record only once
  // it is whole: a crash at any point leaves the old record or the new one.
  if (::unlinkat(stagingDirectory, kNewRecordName, 0) != 0 && errno != ENOENT) {
    throwErrno("cannot write intent record");
  }
  {
    const UniqueFd file(
        ::openat(stagingDirectory, kNewRecordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throwErrno("cannot write intent record");
    writeAll(file.get(), text);
    // Every new record reaches the disk before it takes the record's name: a
    // rename that survives a power cut when the data does not would leave an
    // empty record in place of a whole one.
    if (::fsync(file.get()) != 0) throwErrno("cannot write intent record");
  }
  if (::renameat2(stagingDirectory, kNewRecordName, stagingDirectory, kIntentRecordName, 0) != 0) {
    throwErrno("cannot write intent record");
  }
  if (durable && ::fsync(stagingDirectory) != 0) throwErrno("cannot write intent record");
}

std::optional<IntentRecord> readIntentRecord(int stagingDirectory) {
  const UniqueFd file(::openat(stagingDirectory, kIntentRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    damaged("cannot be opened");
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_size > kMaxRecordBytes) {
    damaged("not a root-owned file of a plausible size");
  }
  // Exactly the size examined: a record cut short is damaged.
  const auto size = static_cast<std::size_t>(st.st_size);
  const BoundedRead read = readAtMost(file.get(), size, {.reserve = size, .chunk = size, .prefault = false});
  if (read.error != 0 || read.data.size() != size) damaged("cannot be read");
  return decodeIntentRecord(read.data);
}

}  // namespace zelkakiv
