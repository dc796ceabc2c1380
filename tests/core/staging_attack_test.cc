// The attacks on staging, rollback and recovery, each through the real
// `zelkakiv-helper --standalone-batch` in the root sandbox: an administrator's
// writable "/private/var/db", a link in a user's own bundle probing what root
// can see, a crash in a plug-in folder its user may write, and a kill while
// the owners of a taken-out bundle are being recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "helper/core/helper_service.h"
#include "platform/posix/unique_fd.h"
#include "helper/staging/staging_recovery.h"
#include "tests/core/helper_process.h"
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
const std::string kInputs = "/private/tmp/attack-inputs";
const std::string kRootOnly = "/private/var/db/attack-root-only";
const std::string kName = "ZelKa Attack.vst3";
const std::string kInstalled = kVst3 + "/" + kName;
const std::string kBackup = kInstalled + ".zelka-backup-1";

struct Status {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

Status statusOf(const std::string& path) {
  struct stat st {};
  check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
  return {st.st_uid, st.st_gid, st.st_mode};
}

void giveToNobody(const std::string& root) {
  check(::lchown(root.c_str(), kNobody, kNobody) == 0, "lchown " + root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    check(::lchown(it->path().c_str(), kNobody, kNobody) == 0, "lchown " + it->path().string());
  }
}

HelperRun copyFrom(const std::string& source) {
  return runBatch({{{"op", "copyBundle"}, {"source", source}, {"destination", kInstalled}}});
}

// The copy, killed (SIGKILL) right before its `killAt`-th rename.
HelperRun copyFromGated(const std::string& source, int killAt) {
  return runBatch({{{"op", "copyBundle"}, {"source", source}, {"destination", kInstalled}}}, [killAt](int rename) {
    if (rename == killAt) ::kill(tracedHelper(), SIGKILL);
  });
}

class StagingAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    clean();
    makeDirectory(kInputs, 0755);
    makeDirectory(kVst3, 0755);
  }

  void TearDown() override {
    gateEveryRename(false);
    ::chmod(kStagingParent.c_str(), 0755);
    clean();
  }

  static void clean() {
    for (const std::string& path : {kInputs, kRootOnly, std::string("/Library/Audio")}) removeAll(path);
    for (const std::string& staging : stagingDirectoriesIn(kStagingParent)) removeAll(staging);
  }
};

// An administrator made "/private/var/db" writable by everyone: the operations
// refuse to stage there at all, before anything is created or moved, instead
// of working in a directory a user could rename away and replace by a link.
// The reply says what is wrong with that folder and who repairs it, and it is
// the first line the caller reads: start-up recovery, which cannot look into
// such a folder either, names no item before it.
TEST_F(StagingAttack, AWritableStagingParentIsRefusedBeforeAnythingMoves) {
  const std::string kUntrusted =
      "The staging folder /private/var/db is not protected for administrator installation. It and every folder "
      "above it must be owned by root and writable by root alone, without custom access rules; ask an "
      "administrator to repair it, then retry in Kiv.";
  makeSampleBundle(kInputs + "/new.vst3", "new");
  signBundle(kInputs + "/new.vst3");
  makeSampleBundle(kInstalled, "old");
  const auto before = treeContent(kInstalled);
  for (const mode_t mode : {0777, 0775, 01777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(kStagingParent.c_str(), mode), 0);
    for (const OperationBatch& batch :
         {OperationBatch{{{"op", "copyBundle"}, {"source", kInputs + "/new.vst3"}, {"destination", kInstalled}}},
          OperationBatch{{{"op", "removeBundle"}, {"path", kInstalled}}}}) {
      const HelperRun run = runBatch(batch);
      EXPECT_NE(run.exitStatus, 0);
      EXPECT_EQ(run.err.rfind("KIV_HELPER_SECURITY_REJECTED: [op 0] " + kUntrusted, 0), 0u) << run.err;
      EXPECT_EQ(run.err.find("Staging recovery"), std::string::npos) << run.err;
      EXPECT_EQ(treeContent(kInstalled), before);
      EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
    }
  }
  ASSERT_EQ(::chmod(kStagingParent.c_str(), 0755), 0);
  EXPECT_EQ(copyFrom(kInputs + "/new.vst3").exitStatus, 0);
}

// Under a "/" that everyone may write, recovery cannot trust any staging
// parent: a batch that needs none still succeeds with nothing on standard
// error, and one that needs one is refused with the words for "/" alone.
TEST_F(StagingAttack, AWritableRootIsNotReportedAsAnItemLeftInPlace) {
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  ASSERT_EQ(::chmod("/", 0777), 0);
  const HelperRun nothing = runBatch({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}});
  makeSampleBundle(kInputs + "/new.vst3", "new");
  signBundle(kInputs + "/new.vst3");
  const HelperRun copied = copyFrom(kInputs + "/new.vst3");
  ASSERT_EQ(::chmod("/", root.st_mode & 07777), 0);
  EXPECT_EQ(nothing.exitStatus, 0);
  EXPECT_EQ(nothing.err, "");
  EXPECT_NE(copied.exitStatus, 0);
  EXPECT_EQ(copied.err.rfind("KIV_HELPER_SECURITY_REJECTED: [op 0] "
                             "filesystem root is not protected for administrator installation",
                             0),
            0u)
      << copied.err;
  EXPECT_FALSE(fs::exists(kInstalled));
}

// A link in the user's own bundle is judged from the staged copy alone: the
// reply is the same whether what it names outside exists, is a file or a
// directory, or is closed to the user, so root answers no question about the
// real file system.
TEST_F(StagingAttack, ALinkOutOfTheBundleGetsOneAnswerWhateverItNames) {
  makeDirectory(kRootOnly, 0700);
  makeDirectory(kRootOnly + "/dir", 0700);
  writeFile(kRootOnly + "/file", "secret", 0600);
  const std::string refusal = "staged input contains an escaping or cyclic symlink";
  const std::string targets[] = {kRootOnly + "/file",          kRootOnly + "/file/.",       kRootOnly + "/dir/.",
                                 kRootOnly + "/missing",       kRootOnly + "/missing/.",    "/etc/passwd",
                                 "../../../../../etc/passwd",  "../../../../../nowhere",    "../../..",
                                 "../../../../../private/var/db/attack-root-only/file"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string bundle = kInputs + "/probe.vst3";
    removeAll(bundle);
    makeSampleBundle(bundle, "probe");
    makeLink(target, bundle + "/Contents/probe", kNobody);
    giveToNobody(bundle);
    const HelperRun run = copyFrom(bundle);
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
  }
  // Inside the copy, dangling and looping links are told apart from escaping
  // ones without looking outside it.
  for (const std::string& target : {std::string("missing"), std::string("probe")}) {
    const std::string bundle = kInputs + "/probe.vst3";
    removeAll(bundle);
    makeSampleBundle(bundle, "probe");
    makeLink(target, bundle + "/Contents/probe", kNobody);
    const HelperRun run = copyFrom(bundle);
    EXPECT_NE(run.err.find("input does not exist or contains a cyclic link"), std::string::npos) << run.err;
  }
  EXPECT_EQ(readFile(kRootOnly + "/file"), "secret");
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

// A user who may write the plug-in folder plants a set-user-ID file of its own
// under the backup name and asks for a restore; the signature check fails and
// the rollback gives the file its owner and mode back. Held right before each
// owner change, the user exchanges the name with a link to a root-only file:
// only the user's own file may change, never the link's target.
TEST_F(StagingAttack, RollbackChangesTheEntryItselfNeverWhatANameLeadsTo) {
  makeDirectory(kVst3, 0755, kNobody);
  makeDirectory(kRootOnly, 0755);
  const std::string target = kRootOnly + "/root-file";
  writeFile(target, "root's", 0600);
  writeFile(kBackup, "not a bundle", 0644);
  check(::chown(kBackup.c_str(), kNobody, kNobody) == 0, "chown");
  check(::chmod(kBackup.c_str(), 06777) == 0, "chmod");
  const std::string link = kVst3 + "/.link";
  makeLink(target, link, kNobody);

  gateSyscallToo(SYS_fchownat);
  int exchanges = 0;
  bool takenOut = false;
  const HelperRun run =
      runBatch({{{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", kBackup}}}, [&](int) {
        struct stat st {};
        // Only once the file has been taken out and is back under its name,
        // in the rollback.
        if (::lstat(kBackup.c_str(), &st) != 0) {
          takenOut = true;
          return;
        }
        if (!takenOut || !S_ISREG(st.st_mode)) return;
        const int swapped = runAs([&] {
          return ::renameat2(AT_FDCWD, kBackup.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 1;
        });
        if (swapped == 0) ++exchanges;
      });
  gateSyscallToo(-1);
  EXPECT_NE(run.exitStatus, 0);
  EXPECT_GT(exchanges, 0) << "the rollback changed no owner with the file in place";
  const Status root = statusOf(target);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(root.mode & 07777, 0600u);
  // The user's file, now under the link's old name, has its owner and mode back.
  const Status mine = statusOf(link);
  EXPECT_TRUE(S_ISREG(mine.mode));
  EXPECT_EQ(mine.uid, kNobody);
  EXPECT_EQ(mine.mode & 07777, 06777u);
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

// A helper killed while a copy had the installed bundle out in staging, in a
// plug-in folder its user owns and may write (accepted by the operations): the
// next start gives the bundle back under its name with its owners and modes.
TEST_F(StagingAttack, ACrashInAFolderItsUserMayWriteGivesTheBundleBack) {
  for (const auto& [owner, mode] : {std::pair<uid_t, mode_t>{kNobody, 0755}, {0, 0777}, {0, 0775}}) {
    SCOPED_TRACE(std::to_string(owner) + " " + std::to_string(mode));
    removeAll("/Library/Audio");
    makeDirectory(kVst3, mode, owner);
    makeSampleBundle(kInputs + "/new.vst3", "new");
    signBundle(kInputs + "/new.vst3");
    makeSampleBundle(kInstalled, "old");
    giveToNobody(kInstalled);
    ASSERT_EQ(::chmod((kInstalled + "/Contents").c_str(), 0775), 0);
    const auto before = treeContent(kInstalled);
    gateEveryRename(true);
    // Renames: the record, the bundle out as "previous", the record with its
    // owners; killed right before the staged copy moves in.
    const HelperRun killed = copyFromGated(kInputs + "/new.vst3", 4);
    gateEveryRename(false);
    ASSERT_EQ(killed.exitStatus, -1);
    ASSERT_FALSE(fs::exists(kInstalled));
    const HelperRun recovery = runBatch({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}});
    EXPECT_EQ(recovery.err, "");
    EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
    EXPECT_EQ(treeContent(kInstalled), before);
    EXPECT_EQ(statusOf(kInstalled).uid, kNobody);
    EXPECT_EQ(statusOf(kInstalled + "/Contents").mode & 07777, 0775u);
    EXPECT_EQ(statusOf(kInstalled + "/Contents/Info.plist").uid, kNobody);
    removeAll(kInputs + "/new.vst3");
  }
}

// A copy killed before its staged bundle moved in, then a start at which
// examining that staged bundle fails with EIO: only "no such entry" means
// absent, so the copy is not taken for finished and the bundle it took out is
// not discarded. The directory waits, and the next start gives the bundle back.
TEST_F(StagingAttack, AnErrorExaminingTheStagedItemIsNotTakenForItsAbsence) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the failure is injected through x86-64 registers";
#endif
  makeSampleBundle(kInputs + "/new.vst3", "new");
  signBundle(kInputs + "/new.vst3");
  makeSampleBundle(kInstalled, "old");
  const auto before = treeContent(kInstalled);
  gateEveryRename(true);
  const HelperRun killed = copyFromGated(kInputs + "/new.vst3", 4);
  gateEveryRename(false);
  ASSERT_EQ(killed.exitStatus, -1);
  ASSERT_FALSE(fs::exists(kInstalled));

  const OperationBatch unrelated{{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}};
  injectFailure({SYS_newfstatat,
                 [](const std::string& path) {
                   return path.starts_with(kStagingParent + "/.zelkakiv-helper.") && path.ends_with("/" + kName);
                 },
                 EIO});
  const HelperRun failing = runBatch(unrelated, [](int) {});
  injectFailure({});
  EXPECT_NE(failing.err.find("cannot examine " + kName + ": Input/output error"), std::string::npos) << failing.err;
  EXPECT_FALSE(fs::exists(kInstalled));
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent).size(), 1u);

  const HelperRun recovery = runBatch(unrelated);
  EXPECT_EQ(recovery.err, "");
  EXPECT_EQ(treeContent(kInstalled), before);
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

// A successful restore installs the bundle with the modes the backup had, not
// the ones its lock-down gave it while it was checked.
TEST_F(StagingAttack, ARestoredBundleHasTheModesOfItsBackup) {
  makeSampleBundle(kInputs + "/new.vst3", "new");
  signBundle(kInputs + "/new.vst3");
  makeSampleBundle(kBackup, "backup");
  signBundle(kBackup);
  ASSERT_EQ(::chmod((kBackup + "/Contents/Resources").c_str(), 0750), 0);
  const auto modes = treeModes(kBackup);
  const HelperRun installed = copyFrom(kInputs + "/new.vst3");
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  const HelperRun restored = runBatch({{{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", kBackup}}});
  ASSERT_EQ(restored.exitStatus, 0) << restored.err;
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_EQ(treeModes(kInstalled), modes);
}

// An input below a directory the peer may pass through but not list (0711)
// is reached: the path to it is walked without reading any directory on it.
TEST_F(StagingAttack, AnInputBelowATraverseOnlyDirectoryIsCopied) {
  makeSampleBundle(kInputs + "/Own.vst3", "own");
  signBundle(kInputs + "/Own.vst3");
  giveToNobody(kInputs + "/Own.vst3");
  const std::string own = belowTraverseOnlyDirectory(kInputs + "/Own.vst3");
  OperationContext context;
  context.peer = PeerCredentials{kNobody, kNobody, {}};
  const auto service = HelperService::create([] { return true; }, nullptr, std::move(context));
  std::promise<std::pair<std::int32_t, std::string>> reply;
  service->runBatch({{{"op", "copyBundle"}, {"source", own}, {"destination", kInstalled}}},
                    [&](std::int32_t status, const std::string& message) { reply.set_value({status, message}); });
  const auto [status, message] = reply.get_future().get();
  EXPECT_EQ(status, 0) << message;
  EXPECT_EQ(treeContent(kInstalled), treeContent(own));
}

struct timespec changedAt(const std::string& path) {
  struct stat st {};
  check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
  return st.st_ctim;
}

// An installed bundle whose owners could not be recorded (more entries with an
// owner of their own than the record holds) is refused while it is still in
// its folder: neither the bundle (whose rename would change its own status
// change time) nor any entry in it (whose owner change would) is touched, so a
// crash can never strand it behind a record too large to read back. (Should
// the tree grow past the bound after that count, lock-down refuses it and
// gives it back: tests/staging/entry_lockdown_test.cc.)
TEST_F(StagingAttack, OwnersThatCannotBeRecordedAreRefusedBeforeAnythingMoves) {
  makeSampleBundle(kInputs + "/new.vst3", "new");
  signBundle(kInputs + "/new.vst3");
  makeSampleBundle(kInstalled, "old");
  giveToNobody(kInstalled);
  makeDirectory(kInstalled + "/Contents/many", 0755, kNobody);
  for (unsigned i = 0; i < (1u << 16) + 2; ++i) {
    const std::string path = kInstalled + "/Contents/many/f" + std::to_string(i);
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::fchown(file.get(), 100000 + i, kNobody), 0);
  }
  const auto before = treeContent(kInstalled);
  const std::vector<std::string> watched{"", "/Contents/many/f7", "/Contents/many/f65537"};

  // A copy over the bundle, and a restore of it from its backup name.
  const OperationBatch copy{{{"op", "copyBundle"}, {"source", kInputs + "/new.vst3"}, {"destination", kInstalled}}};
  const OperationBatch restore{{{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", kBackup}}};
  for (const bool asBackup : {false, true}) {
    SCOPED_TRACE(asBackup ? "restoreBundle" : "copyBundle");
    const std::string item = asBackup ? kBackup : kInstalled;
    if (asBackup) {
      ASSERT_EQ(::rename(kInstalled.c_str(), kBackup.c_str()), 0);
    }
    std::vector<struct timespec> changed;
    for (const std::string& entry : watched) changed.push_back(changedAt(item + entry));
    const HelperRun run = runBatch(asBackup ? restore : copy);
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_NE(run.err.find("staged item has too many entries with an owner or mode of their own to record"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(treeContent(item), before);
    for (std::size_t i = 0; i < watched.size(); ++i) {
      const struct timespec now = changedAt(item + watched[i]);
      EXPECT_TRUE(now.tv_sec == changed[i].tv_sec && now.tv_nsec == changed[i].tv_nsec) << watched[i];
    }
    EXPECT_EQ(statusOf(item + "/Contents/many/f7").uid, 100007u);
    EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
    if (asBackup) {
      ASSERT_EQ(::rename(kBackup.c_str(), kInstalled.c_str()), 0);
    }
  }
}

// Recovery's time at a start is bounded: items go back first, and the removal
// of what is left stops once the time is spent, is reported, and is finished
// at the next start.
TEST_F(StagingAttack, RecoveryPutsItemsBackFirstAndLeavesRemovalForLater) {
  makeSampleBundle(kInstalled, "taken");
  const auto before = treeContent(kInstalled);
  const std::string staging = kStagingParent + "/.zelkakiv-helper.OutOfTm1";
  makeDirectory(staging, 0700);
  makeDirectory(staging + "/leftover/a/b", 0755);
  ASSERT_EQ(::rename(kInstalled.c_str(), (staging + "/removed").c_str()), 0);
  recordTakenOut(staging, kVst3, kName);
  const UniqueFd parent(::open(kStagingParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);

  std::vector<RecoveryNote> notes;
  recoverStagingParent(parent.get(), kStagingParent, notes, std::chrono::steady_clock::now());
  EXPECT_EQ(treeContent(kInstalled), before);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].path, staging);
  EXPECT_NE(notes[0].reason.find("left for the next start"), std::string::npos) << notes[0].reason;
  EXPECT_TRUE(fs::exists(staging));

  notes.clear();
  recoverStagingParent(parent.get(), kStagingParent, notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(treeContent(kInstalled), before);
}

// A file system mounted inside a bundle (as a user's FUSE server would be) is
// never walked into: a copy from such an input is refused, and a removal takes
// the bundle out of the folder but leaves the mount in place, untouched, and
// the next start reports what it cannot remove instead of walking into it.
TEST_F(StagingAttack, NoWalkCrossesIntoAMountInsideABundle) {
  const std::string input = kInputs + "/mounted.vst3";
  makeSampleBundle(input, "mounted");
  makeDirectory(input + "/Contents/mnt", 0755);
  ASSERT_EQ(::mount("tmpfs", (input + "/Contents/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
  writeFile(input + "/Contents/mnt/inside", "on another file system");
  const HelperRun copied = copyFrom(input);
  EXPECT_NE(copied.exitStatus, 0);
  EXPECT_FALSE(fs::exists(kInstalled));
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
  ASSERT_EQ(::umount2((input + "/Contents/mnt").c_str(), MNT_DETACH), 0);

  makeSampleBundle(kInstalled, "installed");
  makeDirectory(kInstalled + "/Contents/mnt", 0755);
  ASSERT_EQ(::mount("tmpfs", (kInstalled + "/Contents/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
  writeFile(kInstalled + "/Contents/mnt/inside", "on another file system", 0600);
  const HelperRun removed = runBatch({{{"op", "removeBundle"}, {"path", kInstalled}}});
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_FALSE(fs::exists(kInstalled));
  const std::set<std::string> left = stagingDirectoriesIn(kStagingParent);
  ASSERT_EQ(left.size(), 1u);
  const std::string kept = *left.begin() + "/removed/Contents/mnt/inside";
  EXPECT_EQ(readFile(kept), "on another file system");
  EXPECT_EQ(statusOf(kept).mode & 07777, 0600u);

  const HelperRun recovery = runBatch({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}});
  EXPECT_EQ(recovery.exitStatus, 0);
  EXPECT_NE(recovery.err.find(*left.begin() + ": cannot be removed"), std::string::npos) << recovery.err;
  EXPECT_EQ(readFile(kept), "on another file system");
  ASSERT_EQ(::umount2((*left.begin() + "/removed/Contents/mnt").c_str(), MNT_DETACH), 0);
  const HelperRun cleared = runBatch({{{"op", "removeBundle"}, {"path", kVst3 + "/ZelKa Missing.vst3"}}});
  EXPECT_EQ(cleared.err, "");
  EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
}

}  // namespace
}  // namespace zelkakiv::test
