// The intent record: read back as written, replaced whole, and refused, never
// guessed at, when it is damaged, unknown, or not root's own file.
#include "helper/staging/intent_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/posix/unique_fd.h"
#include "tests/staging/staging_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

// Gives two moves that complement each other. The first carries owners and leaves its places and
// completes unset; the second sets those but no device and no owners, so one round trip covers
// filled and unfilled fields.
IntentRecord sample() {
  IntentRecord record;
  record.operation = "restoreBundle";
  record.folderPath = "/Library/Audio/Plug-Ins/VST3";
  record.folderDevice = 0xfd01;
  // 2147483648, one past the largest signed 32-bit value, so a decoder that narrows inodes to int
  // gives back a different number.
  record.folderInode = 1u << 31;
  IntentMove out;
  out.fromName = "ZelKa Reverb.vst3.zelka-backup-1";
  out.toName = "original-backup";
  out.device = 0xfd01;
  out.inode = 42;
  out.owners.defaults = EntryOwners::Defaults{501, 20, 0755, 0644};
  // The entry has the move's own device and inode, 0xfd01 and 42. Its mode 040775 is the directory
  // type 040000 with permissions 0775, which differs from the 0755 in the defaults.
  out.owners.entries.push_back({0xfd01, 42, 501, 20, 040775});
  record.moves.push_back(out);
  IntentMove in;
  in.from = IntentPlace::staging;
  in.fromName = "ZelKa Reverb.vst3";
  in.to = IntentPlace::folder;
  in.toName = "ZelKa Reverb.vst3";
  in.inode = 43;
  in.completes = true;
  record.moves.push_back(in);
  return record;
}

// Compares the encoded text. A field the encoder left out would be missing on both sides, which is
// why ReadsBackWhatWasWritten also checks fields directly.
void expectSame(const IntentRecord& a, const IntentRecord& b) {
  EXPECT_EQ(encodeIntentRecord(a), encodeIntentRecord(b));
}

TEST(IntentRecord, ReadsBackWhatWasWritten) {
  const IntentRecord record = sample();
  const IntentRecord back = decodeIntentRecord(encodeIntentRecord(record));
  expectSame(back, record);
  EXPECT_EQ(back.moves[0].owners.entries[0].uid, 501u);
  EXPECT_EQ(back.moves[0].owners.entries[0].mode, 040775u);
  EXPECT_EQ(back.moves[0].owners.defaults, record.moves[0].owners.defaults);
  // The second move had no defaults, and must not come back with zeros in their place, which would
  // name uid 0 as the owner.
  EXPECT_FALSE(back.moves[1].owners.defaults);
  EXPECT_TRUE(back.moves[1].completes);
  EXPECT_EQ(back.moves[1].from, IntentPlace::staging);
}

struct DamagedCase {
  const char* name;
  const char* text;
};

// From the unknown version on, the texts are well-formed JSON, with faults such as a folder path
// of L without its leading slash or an inode of -2. Checking syntax alone would let them pass, so
// the decoder has to judge the content too.
const DamagedCase kDamaged[] = {
    {"empty", ""},
    {"torn", R"({"version":1,"operation":"copyBundle","folder":{"path":"/L")"},
    {"an array", "[]"},
    {"an unknown version",
     R"({"version":3,"operation":"x","folder":{"path":"/L","device":1,"inode":2},"moves":[],"finished":false})"},
    {"a relative folder",
     R"({"version":1,"operation":"x","folder":{"path":"L","device":1,"inode":2},"moves":[],"finished":false})"},
    {"a name with a slash",
     R"({"version":1,"operation":"x","folder":{"path":"/L","device":1,"inode":2},"moves":[{"from":"folder",)"
     R"("fromName":"../etc","to":"staging","toName":"previous","device":1,"inode":3,"completes":false,)"
     R"("owners":[]}],"finished":false})"},
    {"an unknown place",
     R"({"version":1,"operation":"x","folder":{"path":"/L","device":1,"inode":2},"moves":[{"from":"elsewhere",)"
     R"("fromName":"a","to":"staging","toName":"previous","device":1,"inode":3,"completes":false,)"
     R"("owners":[]}],"finished":false})"},
    {"an owner of the wrong shape",
     R"({"version":1,"operation":"x","folder":{"path":"/L","device":1,"inode":2},"moves":[{"from":"folder",)"
     R"("fromName":"a","to":"staging","toName":"previous","device":1,"inode":3,"completes":false,)"
     R"("owners":[[1,2,3]]}],"finished":false})"},
    {"a negative inode",
     R"({"version":1,"operation":"x","folder":{"path":"/L","device":1,"inode":-2},"moves":[],"finished":false})"},
    {"owners without their exceptions",
     R"({"version":2,"operation":"x","folder":{"path":"/L","device":1,"inode":2},"moves":[{"from":"folder",)"
     R"("fromName":"a","to":"staging","toName":"previous","device":1,"inode":3,"completes":false,)"
     R"("owners":{"uid":1,"gid":1}}],"finished":false})"},
    {"no finished mark", R"({"version":1,"operation":"x","folder":{"path":"/L","device":1,"inode":2},"moves":[]})"},
};

class DamagedRecord : public ::testing::TestWithParam<DamagedCase> {};

// A record of the earlier version, which listed every changed entry, is read
// as exceptions without defaults.
TEST(IntentRecord, ReadsTheEarlierVersion) {
  // The five owner numbers are device 1, inode 4, uid 501, gid 20 and the mode in decimal: 33188
  // is 32768 + 420, or 0100644, a regular file with permissions 0644.
  const IntentRecord back = decodeIntentRecord(
      R"({"version":1,"operation":"x","folder":{"path":"/L","device":1,"inode":2},"moves":[{"from":"folder",)"
      R"("fromName":"a","to":"staging","toName":"previous","device":1,"inode":3,"completes":false,)"
      R"("owners":[[1,4,501,20,33188]]}],"finished":false})");
  ASSERT_EQ(back.moves.at(0).owners.entries.size(), 1u);
  EXPECT_EQ(back.moves[0].owners.entries[0].mode, 0100644u);
  EXPECT_FALSE(back.moves[0].owners.defaults);
}

// Only IntentRecordDamaged counts: an error of another type, such as one escaping from a JSON
// parser, fails the case.
TEST_P(DamagedRecord, IsRefused) { EXPECT_THROW(decodeIntentRecord(GetParam().text), IntentRecordDamaged); }

INSTANTIATE_TEST_SUITE_P(Cases, DamagedRecord, ::testing::ValuesIn(kDamaged), test::CaseName());

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    fd_.reset(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_);
  }
  test::ScratchDirectory dir_{"/private/var/db"};
  UniqueFd fd_;
};

TEST_F(RecordFile, IsReplacedWholeAndAbsentIsNoRecord) {
  EXPECT_FALSE(readIntentRecord(fd_.get()).has_value());
  IntentRecord record = sample();
  writeIntentRecord(fd_.get(), record, true);
  // A new file left by a write that died half-way is no obstacle to the next.
  test::writeFile(dir_ / "intent.new", "{\"torn");
  // The second record must differ from the first, or reading back the old one would look like a
  // successful replacement.
  record.finished = true;
  writeIntentRecord(fd_.get(), record, false);
  const auto back = readIntentRecord(fd_.get());
  ASSERT_TRUE(back.has_value());
  expectSame(*back, record);
  EXPECT_FALSE(test::inspect(dir_ / "intent.new").exists);
}

TEST_F(RecordFile, OneNotRootsOwnOrALinkIsDamaged) {
  // The link leads to a freshly encoded record, so the refusal has to come from the link and not
  // from the text.
  test::writeFile(dir_ / "elsewhere", encodeIntentRecord(sample()));
  test::makeLink("elsewhere", dir_ / "intent");
  EXPECT_THROW(readIntentRecord(fd_.get()), IntentRecordDamaged);
  ::unlink((dir_ / "intent").c_str());
  // Written the normal way again, so that the change of owner below is the one thing wrong with
  // the file.
  writeIntentRecord(fd_.get(), sample(), false);
  ASSERT_EQ(::chown((dir_ / "intent").c_str(), 65534, 65534), 0);
  EXPECT_THROW(readIntentRecord(fd_.get()), IntentRecordDamaged);
}

}  // namespace
}  // namespace zelkakiv
