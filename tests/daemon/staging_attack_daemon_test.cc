// The attacks on staging and rollback again, through the daemon: each batch
// is sent by the real signed client that the manager stand-in runs as uid
// 65534, and the helper serving it runs as root in the sandbox. A writable
// "/private/var/db", a link in the user's own bundle probing what root can
// see, a set-user-ID file planted under a backup name while the user swaps a
// link over it, an input below a directory the user may not list, the modes a
// restored bundle gets back, owners too many
// to record, a mount inside a bundle, and what recovery at start finds: a
// crash in a folder its user owns, a staging parent it cannot examine, and a
// bundle it is still giving back while the daemon already answers.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "shared/wire_codec.h"
#include "tests/core/helper_process.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/abandoned_staging.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/tree_content.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kVst3 = "/Library/Audio/Plug-Ins/VST3";
const std::string kStagingParent = "/private/var/db";
const std::string kRootOnly = "/private/var/db/attack-root-only";
const std::string kName = "ZelKa Attack.vst3";
const std::string kInstalled = kVst3 + "/" + kName;
const std::string kBackup = kInstalled + ".zelka-backup-1";
const std::string kSucceeded = "replied " + Wire::encodeStatusReply({0, ""}) + "\n";
const std::string kPing = "replied " + Wire::encodeTextReply("ZelKaKivHelper alive") + "\n";
constexpr const char* kTooMany = "staged item has too many entries with an owner or mode of their own to record";

struct Status {
  uid_t uid = 0;
  mode_t mode = 0;
};

Status statusOf(const std::string& path) {
  struct stat st {};
  check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
  return {st.st_uid, st.st_mode};
}

// The reply to `batch`, sent by the signed client the manager started.
std::string sent(const OperationBatch& batch) {
  static int files = 0;
  const Finished done =
      run(underManager(peerCommand({"runBatch", userBatchFile("batch-" + std::to_string(++files) + ".json", batch)})));
  return done.out;
}

std::string copyFrom(const std::string& source) {
  return sent({{{"op", "copyBundle"}, {"source", source}, {"destination", kInstalled}}});
}

std::string restore() { return sent({{{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", kBackup}}}); }

class DaemonStagingAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    clean();
    makeDirectory(kVst3, 0755);
  }

  void TearDown() override {
    ::chmod(kStagingParent.c_str(), 0755);
    clean();
  }

  static void clean() {
    for (const std::string& path : {kRootOnly, std::string("/Library/Audio")}) removeAll(path);
    for (const std::string& staging : stagingDirectoriesIn(kStagingParent)) removeAll(staging);
  }

  Daemon daemon_;
};

// An administrator made "/private/var/db" writable: the daemon's operations
// refuse to stage there, before anything is created or moved.
TEST_F(DaemonStagingAttack, AWritableStagingParentIsRefusedBeforeAnythingMoves) {
  const std::string input = userBundle("new.vst3", "new");
  makeSampleBundle(kInstalled, "old");
  const auto before = treeContent(kInstalled);
  for (const mode_t mode : {0777, 01777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(kStagingParent.c_str(), mode), 0);
    for (const OperationBatch& batch :
         {OperationBatch{{{"op", "copyBundle"}, {"source", input}, {"destination", kInstalled}}},
          OperationBatch{{{"op", "removeBundle"}, {"path", kInstalled}}}}) {
      const std::string reply = sent(batch);
      EXPECT_NE(reply, kSucceeded);
      EXPECT_NE(reply.find("The staging folder /private/var/db is not protected for administrator installation"),
                std::string::npos)
          << reply;
      EXPECT_EQ(reply.find("Give your account"), std::string::npos) << reply;
      EXPECT_EQ(treeContent(kInstalled), before);
      EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
    }
  }
  ASSERT_EQ(::chmod(kStagingParent.c_str(), 0755), 0);
  EXPECT_EQ(copyFrom(input), kSucceeded);
}

// A link in the user's own bundle gets the same reply, word for word, whatever
// it names outside: present or missing, file or directory, closed to the user.
TEST_F(DaemonStagingAttack, ALinkOutOfTheBundleGetsOneReplyWhateverItNames) {
  makeDirectory(kRootOnly, 0700);
  makeDirectory(kRootOnly + "/dir", 0700);
  writeFile(kRootOnly + "/file", "secret", 0600);
  std::set<std::string> replies;
  for (const std::string& target :
       {kRootOnly + "/file", kRootOnly + "/file/.", kRootOnly + "/dir/.", kRootOnly + "/missing",
        kRootOnly + "/missing/.", std::string("../../../../../../etc/passwd"), std::string("../../../../../nowhere")}) {
    SCOPED_TRACE(target);
    const std::string bundle = userBundle("probe.vst3", "probe");
    makeLink(target, bundle + "/Contents/probe", kNobody);
    replies.insert(copyFrom(bundle));
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies.begin()->find("staged input contains an escaping or cyclic symlink"), std::string::npos)
      << *replies.begin();
  EXPECT_FALSE(fs::exists(kInstalled));
  EXPECT_EQ(readFile(kRootOnly + "/file"), "secret");
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

// In a plug-in folder the user owns, a set-user-ID file of the user's planted
// under the backup name is refused by a restore and rolled back with its own
// owner and mode. While restores run, the user keeps exchanging that name
// with a link to a root-only file: the link's target never changes.
TEST_F(DaemonStagingAttack, RollbackNeverChangesWhatASwappedNameLeadsTo) {
  makeDirectory(kVst3, 0755, kNobody);
  makeDirectory(kRootOnly, 0755);
  const std::string target = kRootOnly + "/root-file";
  writeFile(target, "root's", 0600);
  writeFile(kBackup, "not a bundle", 0644);
  check(::chown(kBackup.c_str(), kNobody, kNobody) == 0, "chown");
  check(::chmod(kBackup.c_str(), 06777) == 0, "chmod");

  // Without a swap: refused, and the file is back as it was.
  const std::string refused = restore();
  EXPECT_NE(refused, kSucceeded);
  EXPECT_NE(refused.find("KIV_HELPER_SECURITY_REJECTED"), std::string::npos) << refused;
  EXPECT_EQ(statusOf(kBackup).uid, kNobody);
  EXPECT_EQ(statusOf(kBackup).mode & 07777, 06777u);
  EXPECT_FALSE(fs::exists(kInstalled));

  const std::string link = kVst3 + "/.link";
  makeLink(target, link, kNobody);
  Launch swapping(std::vector<std::string>{"/bin/true"});
  swapping.beforeExec = [&] {
    for (;;) ::renameat2(AT_FDCWD, kBackup.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  };
  Started swapper = launch(swapping);
  for (int round = 0; round < 40; ++round) {
    EXPECT_NE(restore(), kSucceeded);
    const Status root = statusOf(target);
    ASSERT_EQ(root.uid, 0u) << "round " << round;
    ASSERT_EQ(root.mode & 07777, 0600u) << "round " << round;
  }
  swapper.signal(SIGKILL);
  swapper.wait();
  EXPECT_EQ(readFile(target), "root's");
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

// An input below a directory the user may pass through but not list (0711)
// is copied: the path to it is walked without reading any directory on it.
TEST_F(DaemonStagingAttack, AnInputBelowATraverseOnlyDirectoryIsCopied) {
  const std::string input = belowTraverseOnlyDirectory(userBundle("own.vst3", "own"));
  EXPECT_EQ(copyFrom(input), kSucceeded);
  EXPECT_EQ(treeContent(kInstalled), treeContent(input));
}

// A successful restore installs the bundle with the modes its backup had, not
// those its lock-down gave it while it was checked.
TEST_F(DaemonStagingAttack, ARestoredBundleHasTheModesOfItsBackup) {
  makeSampleBundle(kBackup, "backup");
  signBundle(kBackup);
  ASSERT_EQ(::chmod((kBackup + "/Contents/Resources").c_str(), 0750), 0);
  const auto content = treeContent(kBackup);
  const auto modes = treeModes(kBackup);
  EXPECT_EQ(restore(), kSucceeded);
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_EQ(treeContent(kInstalled), content);
  EXPECT_EQ(treeModes(kInstalled), modes);
}

// An installed bundle with more entries of an owner of their own than the
// owners record holds: the copy over it is refused while it is still in its
// folder, and no entry of it changes.
TEST_F(DaemonStagingAttack, OwnersThatCannotBeRecordedAreRefusedBeforeAnythingMoves) {
  const std::string input = userBundle("new.vst3", "new");
  makeSampleBundle(kInstalled, "old");
  makeDirectory(kInstalled + "/Contents/many", 0755, kNobody);
  for (unsigned i = 0; i < (1u << 16) + 2; ++i) {
    const std::string path = kInstalled + "/Contents/many/f" + std::to_string(i);
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::fchown(file.get(), 100000 + i, kNobody), 0);
  }
  const auto before = treeContent(kInstalled);
  struct stat was {};
  ASSERT_EQ(::lstat((kInstalled + "/Contents/many/f7").c_str(), &was), 0);
  struct stat wasTop {};
  ASSERT_EQ(::lstat(kInstalled.c_str(), &wasTop), 0);
  const std::string reply = copyFrom(input);
  EXPECT_NE(reply.find(kTooMany), std::string::npos) << reply;
  EXPECT_EQ(treeContent(kInstalled), before);
  struct stat now {};
  ASSERT_EQ(::lstat((kInstalled + "/Contents/many/f7").c_str(), &now), 0);
  EXPECT_EQ(now.st_uid, 100007u);
  EXPECT_TRUE(now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec);
  ASSERT_EQ(::lstat(kInstalled.c_str(), &now), 0);  // never renamed
  EXPECT_TRUE(now.st_ctim.tv_sec == wasTop.st_ctim.tv_sec && now.st_ctim.tv_nsec == wasTop.st_ctim.tv_nsec);
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

// What a daemon's start-up recovery finds, each with a daemon of its own.
class DaemonRecoveryAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    clean();
    makeDirectory(kVst3, 0755);
    prepareSocketDirectory();
  }

  void TearDown() override {
    gateSyscallToo(-1);
    ::unsetenv("ZELKAKIV_TEST_RECOVERY_STALL_SECONDS");
    ::chmod(kStagingParent.c_str(), 0755);
    clean();
  }

  static void clean() {
    removeAll("/Library/Audio");
    for (const std::string& staging : stagingDirectoriesIn(kStagingParent)) {
      ::umount2((staging + "/removed/Contents/mnt").c_str(), MNT_DETACH);
      removeAll(staging);
    }
  }

  // A staging directory as a helper that died leaves it: the bundle at
  // kInstalled taken out as "removed", and the record naming its folder.
  static std::string takenOut(const std::string& name) {
    const std::string staging = kStagingParent + "/.zelkakiv-helper." + name;
    makeDirectory(staging, 0700);
    check(::rename(kInstalled.c_str(), (staging + "/removed").c_str()) == 0, "take out");
    recordTakenOut(staging, kVst3, kName);
    return staging;
  }
};

// Polls `done` until it holds, for at most two minutes (a bound against a
// hang, not a measure: on any machine it holds long before).
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The daemon answers a ping while its recovery is held in the middle of
// giving a bundle back (as it would be by a huge bundle, or a disk that does
// not answer): recovery runs after the daemon listens, and the bundle goes
// back once it is let go.
TEST_F(DaemonRecoveryAttack, APingIsAnsweredWhileABundleIsBeingGivenBack) {
  makeSampleBundle(kInstalled, "taken");
  const auto before = treeContent(kInstalled);
  const std::string staging = takenOut("HeldBack");

  std::atomic<pid_t> daemon{-1};
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  auto running = std::async(std::launch::async, [&] {
    return runHelper({}, "", std::nullopt, [&](int) {
      if (held) return;
      daemon = tracedHelper();
      held = true;
      holdGatedThreadUntil([&] { return release.load(); });
    });
  });
  // Held right before recovery's first rename, the one that gives the bundle
  // back, for as long as the test likes.
  ASSERT_TRUE(waitFor([&] { return held.load(); }));
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  EXPECT_FALSE(fs::exists(kInstalled));
  EXPECT_TRUE(fs::exists(staging + "/removed"));
  release = true;
  EXPECT_TRUE(waitFor([&] { return fs::exists(kInstalled); }));
  ::kill(daemon, SIGTERM);
  const HelperRun ended = running.get();
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  EXPECT_EQ(treeContent(kInstalled), before);
  // The time held counts against the removals' budget: on a loaded machine
  // what is left of the directory may be removed only at the next start.
  {
    Daemon next;
    EXPECT_EQ(sent({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}}), kSucceeded);
  }
  EXPECT_EQ(treeContent(kInstalled), before);
  EXPECT_FALSE(fs::exists(staging));
}

bool lockedByAnother(const std::string& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  check(static_cast<bool>(fd), "open " + directory);
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

// Recovery stuck in a call that does not return (held here, as a FUSE server
// that stopped answering would hold it, while it examines the bundle it is
// about to give back): once it has made no progress for its stall budget
// (shortened by the development build's knob), the directory is given up,
// reported, and batches are served, also in the bundle's folder, while the
// directory stays locked. When the call returns at last, the recovery changes
// nothing more: the bundle is not renamed back behind the batches' backs. The
// next start gives it back.
TEST_F(DaemonRecoveryAttack, ARecoveryThatNeverReturnsIsGivenUpAndBatchesAreServed) {
  makeSampleBundle(kInstalled, "taken");
  const auto before = treeContent(kInstalled);
  const std::string staging = takenOut("StuckOne");
  const std::string other = kVst3 + "/ZelKa Other.vst3";
  const std::string input = userBundle("other.vst3", "other");

  ASSERT_EQ(::setenv("ZELKAKIV_TEST_RECOVERY_STALL_SECONDS", "1", 1), 0);
  gateSyscallToo(SYS_newfstatat, [&](const std::string& path) { return path == staging + "/removed"; });
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  JournalCapture journal;
  auto running = std::async(std::launch::async, [&] {
    return runHelper({}, "", std::nullopt, [&](int) {
      if (held) return;
      held = true;
      holdGatedThreadUntil([&] { return release.load(); });
    });
  });
  // Whatever fails below, the daemon ends before the test waits for it.
  const struct EndsTheDaemon {
    ~EndsTheDaemon() {
      if (tracedHelper() > 0) ::kill(tracedHelper(), SIGKILL);
    }
  } endsTheDaemon;
  ASSERT_TRUE(waitFor([&] { return held.load(); }));
  ::unsetenv("ZELKAKIV_TEST_RECOVERY_STALL_SECONDS");
  EXPECT_EQ(sent({{{"op", "copyBundle"}, {"source", input}, {"destination", other}}}), kSucceeded);
  EXPECT_EQ(treeContent(other), treeContent(input));
  EXPECT_TRUE(lockedByAnother(staging));
  EXPECT_FALSE(fs::exists(kInstalled));

  release = true;  // the stuck call returns; the recovery ends without a change
  EXPECT_TRUE(waitFor([&] { return !lockedByAnother(staging); }));
  ::kill(tracedHelper(), SIGTERM);
  const HelperRun ended = running.get();
  gateSyscallToo(-1);
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  for (const std::string& step : ended.durability) EXPECT_FALSE(step.starts_with("rename " + staging)) << step;
  EXPECT_FALSE(fs::exists(kInstalled));
  EXPECT_EQ(treeContent(staging + "/removed"), before);
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("MESSAGE"), "Staging recovery left an item in place");
  EXPECT_EQ(records[0].at("ZELKAKIV_PATH"), staging);
  EXPECT_THAT(records[0].at("ZELKAKIV_REASON"), ::testing::StartsWith("left in place: its recovery made no progress"));

  {
    Daemon daemon;
    EXPECT_EQ(sent({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}}), kSucceeded);
  }
  EXPECT_EQ(treeContent(kInstalled), before);
  EXPECT_FALSE(fs::exists(staging));
}

// A helper died with a bundle out of a plug-in folder that its user owns and
// may write (which the operations accept): the next daemon gives it back
// before its first batch.
TEST_F(DaemonRecoveryAttack, ACrashInAFolderItsUserOwnsGivesTheBundleBack) {
  ASSERT_EQ(::chown(kVst3.c_str(), kNobody, kNobody), 0);
  makeSampleBundle(kInstalled, "taken");
  const auto before = treeContent(kInstalled);
  const std::string staging = takenOut("UserOwn1");
  Daemon daemon;
  EXPECT_EQ(sent({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}}), kSucceeded);
  EXPECT_EQ(treeContent(kInstalled), before);
  EXPECT_FALSE(fs::exists(staging));
}

// A staging parent an administrator made writable by everyone: recovery does
// not look into it and says so once, as an entry of its own that names no
// item; the daemon serves all the same.
TEST_F(DaemonRecoveryAttack, AStagingParentItCannotExamineIsOneEntryNamingNoItem) {
  ASSERT_EQ(::chmod(kStagingParent.c_str(), 0777), 0);
  JournalCapture journal;
  {
    Daemon daemon;
    EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
    // The first batch runs after recovery: whatever it logged is sent.
    EXPECT_EQ(sent({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}}), kSucceeded);
    daemon.process().signal(SIGTERM);
    EXPECT_EQ(daemon.process().wait(), 0);
    EXPECT_EQ(daemon.process().err(), "");
  }
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("MESSAGE"), "Staging recovery could not examine a staging folder");
  EXPECT_EQ(records[0].at("ZELKAKIV_PATH"), kStagingParent);
  EXPECT_NE(records[0].at("ZELKAKIV_REASON").find("The staging folder /private/var/db is not protected"),
            std::string::npos)
      << records[0].at("ZELKAKIV_REASON");
}

// A file system mounted inside an installed bundle (as a user's FUSE server
// would be): the removal takes the bundle out of the folder and leaves the
// mount untouched in staging, which it cannot remove; the next start reports
// that directory without walking into the mount, and serves.
TEST_F(DaemonRecoveryAttack, AMountInsideARemovedBundleIsNeverEntered) {
  makeSampleBundle(kInstalled, "installed");
  makeDirectory(kInstalled + "/Contents/mnt", 0755);
  ASSERT_EQ(::mount("tmpfs", (kInstalled + "/Contents/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
  writeFile(kInstalled + "/Contents/mnt/inside", "on another file system", 0600);
  {
    Daemon daemon;
    EXPECT_EQ(sent({{{"op", "removeBundle"}, {"path", kInstalled}}}), kSucceeded);
    daemon.process().signal(SIGTERM);
    EXPECT_EQ(daemon.process().wait(), 0);
  }
  EXPECT_FALSE(fs::exists(kInstalled));
  const std::set<std::string> left = stagingDirectoriesIn(kStagingParent);
  ASSERT_EQ(left.size(), 1u);
  const std::string inside = *left.begin() + "/removed/Contents/mnt/inside";
  EXPECT_EQ(readFile(inside), "on another file system");

  JournalCapture journal;
  {
    Daemon daemon;
    EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
    EXPECT_EQ(sent({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}}), kSucceeded);
    daemon.process().signal(SIGTERM);
    EXPECT_EQ(daemon.process().wait(), 0);
  }
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("MESSAGE"), "Staging recovery left an item in place");
  EXPECT_EQ(records[0].at("ZELKAKIV_PATH"), *left.begin());
  EXPECT_THAT(records[0].at("ZELKAKIV_REASON"), ::testing::StartsWith("cannot be removed"));
  EXPECT_EQ(readFile(inside), "on another file system");
  EXPECT_EQ(statusOf(inside).mode & 07777, 0600u);
}

// A helper killed in a copy, its staged bundle not yet moved in; then a
// daemon whose recovery cannot examine that staged bundle (EIO): the error is
// not taken for its absence, so the copy does not look finished and the
// bundle it took out is not discarded. The daemon reports the directory and
// serves; the next start gives the bundle back.
TEST_F(DaemonRecoveryAttack, AnErrorExaminingAStagedItemKeepsTheBundleAndTheDaemonServes) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the failure is injected through x86-64 registers";
#endif
  makeSampleBundle(kInstalled, "old");
  const auto before = treeContent(kInstalled);
  const std::string input = userBundle("new.vst3", "new");
  gateEveryRename(true);
  // Renames: the record, the bundle out as "previous", the record with its
  // owners; killed right before the staged copy moves in.
  const HelperRun killed =
      runBatch({{{"op", "copyBundle"}, {"source", input}, {"destination", kInstalled}}}, [](int rename) {
        if (rename == 4) ::kill(tracedHelper(), SIGKILL);
      });
  gateEveryRename(false);
  ASSERT_EQ(killed.exitStatus, -1);
  ASSERT_FALSE(fs::exists(kInstalled));

  const OperationBatch unrelated{{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}};
  JournalCapture journal;
  prepareSocketDirectory();
  injectFailure({SYS_newfstatat,
                 [](const std::string& path) {
                   return path.starts_with(kStagingParent + "/.zelkakiv-helper.") && path.ends_with("/" + kName);
                 },
                 EIO});
  auto running = std::async(std::launch::async, [] { return runHelper({}, "", std::nullopt, [](int) {}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(tracedHelper() > 0 && fs::exists(std::string(Wire::kSocketPath))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  EXPECT_EQ(sent(unrelated), kSucceeded);  // after recovery, whatever it found
  ::kill(tracedHelper(), SIGTERM);
  const HelperRun ended = running.get();
  injectFailure({});
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  EXPECT_FALSE(fs::exists(kInstalled));
  ASSERT_EQ(stagingDirectoriesIn(kStagingParent).size(), 1u);
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("MESSAGE"), "Staging recovery left an item in place");
  EXPECT_EQ(records[0].at("ZELKAKIV_PATH"), *stagingDirectoriesIn(kStagingParent).begin());
  EXPECT_NE(records[0].at("ZELKAKIV_REASON").find("cannot examine " + kName + ": Input/output error"),
            std::string::npos)
      << records[0].at("ZELKAKIV_REASON");

  {
    Daemon daemon;
    EXPECT_EQ(sent(unrelated), kSucceeded);
  }
  EXPECT_EQ(treeContent(kInstalled), before);
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

}  // namespace
}  // namespace zelkakiv::test
