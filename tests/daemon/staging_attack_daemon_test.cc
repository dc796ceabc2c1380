// The attacks on staging and rollback again, through the daemon: each batch
// is sent by the real signed client that the manager stand-in runs as uid
// 65534, and the helper serving it runs as root in the sandbox. A writable
// "/private/var/db", a link in the user's own bundle probing what root can
// see, a set-user-ID file planted under a backup name while the user swaps a
// link over it, and the modes a user's and a backup's bundle keep.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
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
      EXPECT_NE(reply.find("/private/var/db is not protected for administrator installation"), std::string::npos)
          << reply;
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
// is copied, and a restore installs the modes its backup had.
TEST_F(DaemonStagingAttack, ATraverseOnlyInputIsCopiedAndARestoreKeepsTheBackupsModes) {
  const std::string own = userBundle("own.vst3", "own");
  const std::string passage = fs::path(own).parent_path().string() + "/passage";
  removeAll(passage);
  makeDirectory(passage, 0711);
  const std::string hidden = passage + "/Own.vst3";
  ASSERT_EQ(::rename(own.c_str(), hidden.c_str()), 0);
  EXPECT_EQ(copyFrom(hidden), kSucceeded);
  EXPECT_EQ(treeContent(kInstalled), treeContent(hidden));
  removeAll(passage);

  makeSampleBundle(kBackup, "backup");
  signBundle(kBackup);
  ASSERT_EQ(::chmod((kBackup + "/Contents/Resources").c_str(), 0750), 0);
  const auto backup = treeContent(kBackup);
  EXPECT_EQ(restore(), kSucceeded);
  EXPECT_FALSE(fs::exists(kBackup));
  EXPECT_EQ(treeContent(kInstalled), backup);
  EXPECT_EQ(statusOf(kInstalled).mode & 07777, 0755u);
  EXPECT_EQ(statusOf(kInstalled + "/Contents").mode & 07777, 0755u);
  EXPECT_EQ(statusOf(kInstalled + "/Contents/Resources").mode & 07777, 0750u);
  EXPECT_EQ(statusOf(kInstalled + "/Contents/Info.plist").mode & 07777, 0644u);
}

}  // namespace
}  // namespace zelkakiv::test
