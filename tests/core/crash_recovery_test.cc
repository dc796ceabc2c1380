// Crash safety end to end: the real `zelkakiv-helper --standalone-batch` in the
// root sandbox is killed (SIGKILL) in the middle of its bundle operations, held
// by ptrace right before a chosen renameat2 or at a random moment, and the next
// helper's recovery pass must leave every plug-in folder as it was before the
// interrupted record or as that record would have left it, with no staging
// directory behind. Recovery must also leave alone whatever it cannot prove is
// an abandoned staging directory of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "tests/core/helper_process.h"
#include "tests/support/abandoned_staging.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/memory_file.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/tree_content.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;

const std::string kVst3 = "/Library/Audio/Plug-Ins/VST3";
const std::string kStagingParent = "/private/var/db";
const std::string kStagingPrefix = ".zelkakiv-helper.";
const std::string kInputs = "/private/tmp/crash-inputs";
const std::string kTemplates = "/private/tmp/crash-installed";
const std::string kRecoveryLine = "Staging recovery left an item in place: ";

const std::string kReverb = "ZelKa Reverb.vst3";  // copied over
const std::string kDelay = "ZelKa Delay.vst3";    // swapped, keeping a backup
const std::string kDelayBackup = kDelay + ".zelka-backup-1";
const std::string kChorus = "ZelKa Chorus.vst3";  // restored from its backup
const std::string kChorusBackup = kChorus + ".zelka-backup-1";
const std::string kFlanger = "ZelKa Flanger.vst3";  // removed

using Tree = std::map<std::string, std::string>;
using Folder = std::map<std::string, Tree>;

Tree contentOf(const std::string& root) { return treeContent(root); }

Folder folderOf(const std::string& directory) {
  Folder folder;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    folder[entry.path().filename().string()] = contentOf(entry.path().string());
  }
  return folder;
}

// Owner, group and mode of every entry of the tree at `root`, by relative path.
std::map<std::string, std::string> ownersOf(const std::string& root) {
  std::map<std::string, std::string> owners;
  auto add = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const std::string relative = path.lexically_relative(root).string();
    owners[relative] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode);
  };
  add(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  return owners;
}

void copyTree(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The four records, and the folder before and after each of them.
class CrashRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    removeAll(kInputs);
    removeAll(kTemplates);
    makeDirectory(kInputs, 0755);
    makeDirectory(kTemplates, 0755);
    for (const std::string label : {"reverb-new", "delay-new"}) {
      makeSampleBundle(kInputs + "/" + label, label, true);
      signBundle(kInputs + "/" + label);
    }
    const std::map<std::string, std::string> installed = {{kReverb, "reverb-old"},
                                                          {kDelay, "delay-old"},
                                                          {kChorus, "chorus-old"},
                                                          {kChorusBackup, "chorus-backup"},
                                                          {kFlanger, "flanger"}};
    for (const auto& [name, marker] : installed) {
      makeSampleBundle(kTemplates + "/" + name, marker, true);
      signBundle(kTemplates + "/" + name);
    }
  }

  static void TearDownTestSuite() {
    removeAll(kInputs);
    removeAll(kTemplates);
  }

  void SetUp() override {
    ASSERT_SANDBOX();
    gateEveryRename(true);
    resetFolder();
    Folder state = folderOf(kVst3);
    states_.push_back(state);
    state[kReverb] = contentOf(kInputs + "/reverb-new");
    states_.push_back(state);
    state[kDelayBackup] = state[kDelay];
    state[kDelay] = contentOf(kInputs + "/delay-new");
    states_.push_back(state);
    state[kChorus] = state[kChorusBackup];
    state.erase(kChorusBackup);
    states_.push_back(state);
    state.erase(kFlanger);
    states_.push_back(state);
  }

  void TearDown() override {
    gateEveryRename(false);
    for (const std::string& path : stagingDirectoriesIn(kStagingParent)) removeAll(path);
    removeAll("/Library/Audio");
  }

  static void resetFolder() {
    removeAll("/Library/Audio");
    makeDirectory(kVst3, 0755);
    for (const auto& entry : fs::directory_iterator(kTemplates)) {
      copyTree(entry.path().string(), kVst3 + "/" + entry.path().filename().string());
    }
  }

  static OperationBatch batch() {
    return {{{"op", "copyBundle"}, {"source", kInputs + "/reverb-new"}, {"destination", kVst3 + "/" + kReverb}},
            {{"op", "swapBundle"},
             {"source", kInputs + "/delay-new"},
             {"destination", kVst3 + "/" + kDelay},
             {"backup", kVst3 + "/" + kDelayBackup}},
            {{"op", "restoreBundle"}, {"destination", kVst3 + "/" + kChorus}, {"backup", kVst3 + "/" + kChorusBackup}},
            {{"op", "removeBundle"}, {"path", kVst3 + "/" + kFlanger}}};
  }

  // One recovery pass: a helper started again, with a record that changes nothing.
  static HelperRun recover() { return runBatch({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}}); }

  // The folder is in the state before or after one of the records, and
  // nothing is left in staging; returns which state.
  int expectRecovered(const std::string& trace) {
    SCOPED_TRACE(trace);
    const HelperRun recovery = recover();
    EXPECT_EQ(recovery.exitStatus, 0) << recovery.err;
    EXPECT_EQ(recovery.err, "") << "recovery left something in place";
    EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
    const Folder now = folderOf(kVst3);
    for (std::size_t i = 0; i < states_.size(); ++i) {
      if (now == states_[i]) return static_cast<int>(i);
    }
    std::string names;
    for (const auto& [name, tree] : now) names += " [" + name + "]";
    ADD_FAILURE() << "the folder is in no state the batch can leave:" << names;
    return -1;
  }

  std::vector<Folder> states_;
};

// Killed right before each renameat2 the batch makes, one run for each: every
// step that changes the folder or the record, and each kill between a move and
// the record's update.
TEST_F(CrashRecovery, AKillBeforeAnyRenameLosesNoBundle) {
  std::set<int> seen;
  for (int kill = 1;; ++kill) {
    ASSERT_LT(kill, 100) << "the batch never completed";
    resetFolder();
    const HelperRun run = runBatch(batch(), [kill](int rename) {
      if (rename == kill) ::kill(tracedHelper(), SIGKILL);
    });
    if (run.exitStatus == 0) {
      EXPECT_LT(run.renames, kill);
      EXPECT_EQ(folderOf(kVst3), states_.back());
      break;
    }
    EXPECT_EQ(run.exitStatus, -1) << run.err;
    seen.insert(expectRecovered("killed before rename " + std::to_string(kill)));
    if (HasFailure()) return;
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4})) << "some record was never interrupted";
}

// A helper started on a batch without waiting for it; with a descriptor
// limit, set in the child alone. Its standard output and error go to `err`.
pid_t startBatch(const OperationBatch& records, int err, rlim_t descriptors = 0) {
  UniqueFd in = memoryFile("crash-stdin");
  writeAll(in.get(), batchJson(records));
  const std::string program = helperPath();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::dup2(in.get(), 0) < 0 || ::dup2(err, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
    if (descriptors != 0) {
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      limit.rlim_cur = descriptors;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    ::execl(program.c_str(), program.c_str(), "--standalone-batch", static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// Killed at random moments: inside the copies, the signature checks, lock-down,
// the record's writes, teardown, and the start-up recovery itself.
TEST_F(CrashRecovery, RandomKillsLoseNoBundle) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRuns = 40;
#else
  constexpr int kRuns = 300;
#endif
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runBatch(batch()).exitStatus, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  std::mt19937 random(20261216);
  std::uniform_int_distribution<long> delay(0, whole.count());
  for (int run = 0; run < kRuns; ++run) {
    resetFolder();
    const long after = delay(random);
    const UniqueFd err = memoryFile("crash-stderr");
    const pid_t child = startBatch(batch(), err.get());
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(after));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    expectRecovered("run " + std::to_string(run) + ", killed after " + std::to_string(after) + " us");
    if (HasFailure()) return;
  }
}

// The staging directory whose operation a live helper is in the middle of:
// here the first helper is held, stopped, with the installed bundle displaced
// into staging. A second helper's recovery must leave that directory alone,
// and the first must finish normally when it goes on.
TEST_F(CrashRecovery, ALiveHelpersStagingIsLeftAloneAndItsOperationFinishes) {
  const OperationBatch copy = {batch()[0]};
  std::set<std::string> staging;
  HelperRun second;
  // Renames: the record, the installed bundle out, the record with its owners.
  const HelperRun first = runBatch(copy, [&](int rename) {
    if (rename != 3) return;
    staging = stagingDirectoriesIn(kStagingParent);
    second = recover();
  });
  EXPECT_EQ(staging.size(), 1u);
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(folderOf(kVst3), states_[1]);
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

// Kills at the edges a finished operation has: after its completing move and
// during its teardown, half of what it displaced already deleted. Recovery
// sees the operation finished and only removes the staging directory.
TEST_F(CrashRecovery, AFinishedOperationIsOnlyTornDown) {
  struct Case {
    const char* what;
    OperationBatch records;
    int killAt;             // the rename of the mark that the operation is finished
    const char* displaced;  // what the operation had taken out, half-deleted here
  };
  const OperationBatch all = batch();
  // Renames. copy: record, out, owners, in, finished. restore: record, out,
  // owners, record, out, owners, in, finished. remove: record, out, finished.
  const Case cases[] = {{"copy", {all[0]}, 5, "previous"},
                        {"restore", {all[2]}, 8, "original-backup"},
                        {"remove", {all[3]}, 3, "removed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetFolder();
    // Only the record at hand has run.
    Folder expected = states_[0];
    if (c.displaced == std::string("previous")) expected[kReverb] = states_[1][kReverb];
    if (c.displaced == std::string("original-backup")) {
      expected[kChorus] = expected[kChorusBackup];
      expected.erase(kChorusBackup);
    }
    if (c.displaced == std::string("removed")) expected.erase(kFlanger);
    const HelperRun run = runBatch(c.records, [&](int rename) {
      if (rename == c.killAt) ::kill(tracedHelper(), SIGKILL);
    });
    ASSERT_EQ(run.exitStatus, -1);
    const auto staging = stagingDirectoriesIn(kStagingParent);
    ASSERT_EQ(staging.size(), 1u);
    // Teardown had begun: the displaced tree lost its contents.
    removeAll(*staging.begin() + "/" + c.displaced + "/Contents");
    const HelperRun recovery = recover();
    EXPECT_EQ(recovery.err, "");
    EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
    EXPECT_EQ(folderOf(kVst3), expected) << "something half-deleted came back";
  }
}

// A restore killed while its backup sits in staging for the copy and the
// signature check: the backup goes back under its own name.
TEST_F(CrashRecovery, ARestoreKilledDuringItsCopyPutsTheBackupBack) {
  // Renames: the record, the backup out, its owners, then the record after
  // the copy and check.
  const HelperRun run = runBatch({batch()[2]}, [](int rename) {
    if (rename == 4) ::kill(tracedHelper(), SIGKILL);
  });
  ASSERT_EQ(run.exitStatus, -1);
  EXPECT_FALSE(fs::exists(kVst3 + "/" + kChorusBackup));
  const HelperRun recovery = recover();
  EXPECT_EQ(recovery.err, "");
  EXPECT_EQ(folderOf(kVst3), states_[0]);
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

// Before anything leaves a plug-in folder, the record saying where it goes is
// on disk: the new record's file is flushed before it is renamed into place,
// and the staging directory, which holds that rename, after it.
TEST_F(CrashRecovery, TheRecordIsDurableBeforeAnythingLeavesAFolder) {
  const HelperRun run = runBatch({batch()[0]}, [](int) {});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto& events = run.durability;
  const auto leaving = std::find_if(events.begin(), events.end(), [](const std::string& event) {
    return event.starts_with("rename " + kVst3 + "/");
  });
  ASSERT_NE(leaving, events.end()) << "nothing left the folder";
  // The last rename before that one put the record in place.
  const auto placed = std::find_if(std::make_reverse_iterator(leaving), events.rend(),
                                   [](const std::string& event) { return event.starts_with("rename "); });
  ASSERT_NE(placed, events.rend());
  const std::string& rename = *placed;
  const std::string newRecord = rename.substr(7, rename.find(" -> ") - 7);
  const std::string staging = newRecord.substr(0, newRecord.rfind('/'));
  EXPECT_EQ(rename.substr(rename.find(" -> ") + 4), staging + "/intent") << rename;
  const auto renameAt = placed.base() - 1;
  EXPECT_NE(std::find(events.begin(), renameAt, "fsync " + newRecord), renameAt)
      << "the record was renamed into place before it was flushed";
  EXPECT_NE(std::find(renameAt, leaving, "fsync " + staging), leaving)
      << "the staging directory was not flushed before the bundle left the folder";
}

// A user's bundle taken out for replacement is locked down (root-owned, no
// write bits) while it sits in staging; killed right before the new bundle goes
// in, recovery puts it back with every entry's owner and mode as they were.
TEST_F(CrashRecovery, ABundleThatGoesBackGetsItsOwnersAndModesBack) {
  const std::string installed = kVst3 + "/" + kReverb;
  std::size_t index = 0;
  for (const auto& entry : fs::recursive_directory_iterator(installed)) {
    const mode_t mode = entry.is_directory() ? (index % 2 == 0 ? 0750 : 0775) : (index % 3 == 0 ? 0640 : 0664);
    if (!entry.is_symlink()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), mode), 0);
    }
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, index % 2 == 0 ? 65534 : 100), 0);
    ++index;
  }
  ASSERT_EQ(::chown(installed.c_str(), 65534, 65534), 0);
  const auto before = ownersOf(installed);
  // Renames: the record, the installed bundle out, the record with its owners,
  // then the staged bundle in.
  const HelperRun run = runBatch({batch()[0]}, [](int rename) {
    if (rename == 4) ::kill(tracedHelper(), SIGKILL);
  });
  ASSERT_EQ(run.exitStatus, -1);
  ASSERT_FALSE(fs::exists(installed)) << "the kill came too late";
  const HelperRun recovery = recover();
  EXPECT_EQ(recovery.err, "");
  EXPECT_EQ(folderOf(kVst3), states_[0]);
  EXPECT_EQ(ownersOf(installed), before);
}

// Killed before a swap moved the installed bundle to its backup name. Since
// then the bundle went away and someone else's entry took the backup name:
// recovery knows items by identity, not by name, and leaves that entry alone.
TEST_F(CrashRecovery, AnUnrelatedEntryUnderABackupNameIsNotTakenForTheItem) {
  // Renames: the record, then the installed bundle to its backup name.
  const HelperRun run = runBatch({batch()[1]}, [](int rename) {
    if (rename == 2) ::kill(tracedHelper(), SIGKILL);
  });
  ASSERT_EQ(run.exitStatus, -1);
  ASSERT_EQ(stagingDirectoriesIn(kStagingParent).size(), 1u);
  removeAll(kVst3 + "/" + kDelay);
  makeDirectory(kVst3 + "/" + kDelayBackup, 0755);
  writeFile(kVst3 + "/" + kDelayBackup + "/unrelated", "someone else's");
  const HelperRun recovery = recover();
  EXPECT_EQ(recovery.exitStatus, 0) << recovery.err;
  EXPECT_FALSE(fs::exists(kVst3 + "/" + kDelay)) << "an unrelated entry was taken for the bundle";
  EXPECT_EQ(readFile(kVst3 + "/" + kDelayBackup + "/unrelated"), "someone else's");
}

// The folder a record names was replaced by another directory of the same
// path: the item is not put into a directory it never came from. It stays in
// staging, and the report says why.
TEST_F(CrashRecovery, AnItemDoesNotGoBackIntoAReplacedFolder) {
  const std::string staging = kStagingParent + "/" + kStagingPrefix + "Replacd1";
  makeDirectory(staging, 0700);
  ASSERT_EQ(::rename((kVst3 + "/" + kFlanger).c_str(), (staging + "/removed").c_str()), 0);
  test::recordTakenOut(staging, kVst3, kFlanger);
  ASSERT_EQ(::rename(kVst3.c_str(), (kVst3 + ".old").c_str()), 0);
  makeDirectory(kVst3, 0755);

  const HelperRun recovery = recover();
  EXPECT_EQ(recovery.exitStatus, 0);
  EXPECT_TRUE(fs::exists(staging + "/removed/Contents"));
  EXPECT_NE(recovery.err.find(kRecoveryLine + staging + "/removed: the plug-in folder " + kVst3 +
                              " is no longer the same directory"),
            std::string::npos)
      << recovery.err;
  EXPECT_TRUE(fs::is_empty(kVst3));
  removeAll(staging);
  removeAll(kVst3 + ".old");
}

// Directories that recovery must not take for abandoned staging directories of
// its own, and one whose record it cannot read: each stays as it is, and all
// but the live helper's are reported.
TEST_F(CrashRecovery, RecoveryLeavesAloneWhatItCannotProveIsOurs) {
  const std::string real = kStagingParent + "/elsewhere";
  auto withItem = [](const std::string& path, mode_t mode, uid_t owner) {
    makeDirectory(path, mode, owner);
    makeDirectory(path + "/previous", 0755);
    writeFile(path + "/previous/keep", "user data");
  };
  const std::string foreign = kStagingParent + "/" + kStagingPrefix + "Foreign1";
  const std::string wideOpen = kStagingParent + "/" + kStagingPrefix + "WideOpn1";
  const std::string linked = kStagingParent + "/" + kStagingPrefix + "Linked01";
  const std::string damaged = kStagingParent + "/" + kStagingPrefix + "Damaged1";
  const std::string live = kStagingParent + "/" + kStagingPrefix + "LiveOne1";
  withItem(foreign, 0700, 65534);
  withItem(wideOpen, 0755, 0);
  withItem(real, 0700, 0);
  makeLink(real, linked);
  withItem(damaged, 0700, 0);
  writeFile(damaged + "/intent", "{\"version\": 1, \"operation\": ");
  withItem(live, 0700, 0);
  const UniqueFd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  const HelperRun recovery = recover();
  EXPECT_EQ(recovery.exitStatus, 0);
  for (const std::string& path : {foreign, wideOpen, linked, damaged, live, real}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(readFile(path + "/previous/keep"), "user data");
  }
  for (const std::string& path : {foreign, wideOpen, linked, damaged}) {
    EXPECT_NE(recovery.err.find(kRecoveryLine + path + ": "), std::string::npos) << path << "\n" << recovery.err;
  }
  EXPECT_EQ(recovery.err.find(live), std::string::npos) << recovery.err;
  EXPECT_NE(recovery.err.find("intent record is damaged"), std::string::npos) << recovery.err;
  for (const std::string& path : {foreign, wideOpen, linked, damaged, live, real}) removeAll(path);
}

// An abandoned directory without a record is removed; one whose item cannot
// go back because its name was taken meanwhile is preserved and reported.
TEST_F(CrashRecovery, WhatCannotGoBackStaysAndIsReported) {
  const std::string bare = kStagingParent + "/" + kStagingPrefix + "NoRecrd1";
  makeDirectory(bare, 0700);
  makeDirectory(bare + "/ZelKa Reverb.vst3", 0755);

  const std::string taken = kStagingParent + "/" + kStagingPrefix + "NameTkn1";
  makeDirectory(taken, 0700);
  ASSERT_EQ(::rename((kVst3 + "/" + kFlanger).c_str(), (taken + "/removed").c_str()), 0);
  test::recordTakenOut(taken, kVst3, kFlanger);
  makeDirectory(kVst3 + "/" + kFlanger, 0755);  // someone took the name

  HelperRun recovery = recover();
  EXPECT_EQ(recovery.exitStatus, 0);
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_TRUE(fs::exists(taken + "/removed/Contents"));
  EXPECT_NE(recovery.err.find(kRecoveryLine + taken + "/removed: cannot go back to " + kVst3 + "/" + kFlanger),
            std::string::npos)
      << recovery.err;

  // Once the name is free again, the next start puts it back.
  removeAll(kVst3 + "/" + kFlanger);
  recovery = recover();
  EXPECT_EQ(recovery.err, "");
  EXPECT_EQ(folderOf(kVst3), states_[0]);
  EXPECT_FALSE(fs::exists(taken));
}

// A full staging volume and a low descriptor limit make the operations fail,
// never lose anything: the folder is as before or as after the record, and no
// staging directory stays (with too few descriptors, none after the next start).
TEST_F(CrashRecovery, AFullDiskOrFewDescriptorsLeaveNothingBehind) {
  const OperationBatch copy = {batch()[0]};
  {
    // The staging volume runs out of inodes at every step in turn: inside the
    // staging copy, at the record, at its replacement. (Bytes are measured
    // before the copy and refused whole; inodes are not, so they run out
    // half-way.)
    const TmpfsVolume library("/Library", 8ull << 20);
    auto limitInodes = [](unsigned long long inodes) {
      const std::string options = "size=" + std::to_string(8ull << 20) + ",nr_inodes=" + std::to_string(inodes);
      return ::mount("tmpfs", "/Library", "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    };
    std::set<std::string> failures;
    for (unsigned long long spare = 0; spare <= 40; spare += 2) {
      SCOPED_TRACE("spare inodes " + std::to_string(spare));
      ASSERT_TRUE(limitInodes(1ull << 20));
      resetFolder();
      const Folder before = folderOf(kVst3);
      struct statvfs volume {};
      ASSERT_EQ(::statvfs("/Library", &volume), 0);
      ASSERT_TRUE(limitInodes(volume.f_files - volume.f_ffree + spare));
      const HelperRun run = runBatch(copy);
      const Folder now = folderOf(kVst3);
      if (run.exitStatus == 0) {
        EXPECT_EQ(now.at(kReverb), contentOf(kInputs + "/reverb-new"));
      } else {
        EXPECT_EQ(now, before) << run.err;
        failures.insert(run.err);
      }
      EXPECT_EQ(stagingDirectoriesIn(kVst3), std::set<std::string>{}) << run.err;
    }
    EXPECT_GE(failures.size(), 2u) << "the volume never ran out at different steps";
    ASSERT_TRUE(limitInodes(1ull << 20));
    removeAll("/Library/Audio");
  }
  for (rlim_t limit = 4; limit <= 24; limit += 2) {
    SCOPED_TRACE("descriptors " + std::to_string(limit));
    resetFolder();
    const Folder before = folderOf(kVst3);
    const UniqueFd err = memoryFile("crash-stderr");
    const pid_t child = startBatch(copy, err.get(), limit);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = readAll(err.get());
    const Folder now = folderOf(kVst3);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      EXPECT_EQ(now.at(kReverb), contentOf(kInputs + "/reverb-new"));
    } else {
      EXPECT_EQ(now, before) << text;
    }
    // Too few descriptors to walk the tree can leave the staging directory
    // after a failure; the next start removes it: nothing left the folder.
    const HelperRun recovery = recover();
    EXPECT_EQ(recovery.err, "");
    EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{}) << text;
    EXPECT_EQ(folderOf(kVst3), now);
  }
}

// A plug-in folder redirected to another volume keeps its staging directories
// inside itself; recovery finds them there and puts back what they hold.
TEST_F(CrashRecovery, ARedirectedFoldersStagingIsRecoveredThere) {
  const std::string target = "/Volumes/External/VST3";
  for (const int kill : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE("killed before rename " + std::to_string(kill));
    removeAll("/Library/Audio");
    removeAll(target);
    makeDirectory("/Library/Audio/Plug-Ins", 0755);
    makeDirectory(target, 0755);
    ASSERT_EQ(::symlink(target.c_str(), kVst3.c_str()), 0);
    for (const auto& entry : fs::directory_iterator(kTemplates)) {
      copyTree(entry.path().string(), target + "/" + entry.path().filename().string());
    }
    std::set<std::string> stagedThere;
    const HelperRun run = runBatch({batch()[0]}, [&](int rename) {
      if (rename != kill) return;
      stagedThere = stagingDirectoriesIn(target);
      ::kill(tracedHelper(), SIGKILL);
    });
    EXPECT_EQ(run.exitStatus, -1);
    EXPECT_EQ(stagedThere.size(), 1u);
    const HelperRun recovery = recover();
    EXPECT_EQ(recovery.err, "");
    EXPECT_EQ(stagingDirectoriesIn(target), std::set<std::string>{});
    const Folder now = folderOf(target);
    EXPECT_TRUE(now == states_[0] || now == states_[1]);
  }
  removeAll(target);
}

}  // namespace
}  // namespace zelkakiv::test
