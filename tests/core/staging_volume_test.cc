// Where a plug-in folder's staging directory goes, on the layouts ordinary
// machines have, through the real `zelkakiv-helper --standalone-batch` in the
// root sandbox: staging shares the folder's mount and device, so every move in
// and out of the folder is a rename. A bind mount of the system volume (same
// device, another mount) and a btrfs subvolume (same mount, another device)
// both stage in the folder itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "tests/core/helper_process.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/tree_content.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;

const std::string kLibrary = "/Library";
const std::string kVst3 = "/Library/Audio/Plug-Ins/VST3";
const std::string kStagingParent = "/private/var/db";
const std::string kInputs = "/private/tmp/volume-inputs";
const std::string kInstalled = kVst3 + "/ZelKa Volume.vst3";

int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class StagingVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kInputs);
    makeDirectory(kInputs, 0755);
    for (const std::string label : {"first", "second"}) {
      makeSampleBundle(kInputs + "/" + label + ".vst3", label);
      signBundle(kInputs + "/" + label + ".vst3");
    }
  }

  void TearDown() override {
    while (::umount2(kVst3.c_str(), MNT_DETACH) == 0) {
    }
    ::umount2(kLibrary.c_str(), MNT_DETACH);
    removeAll("/Library/Audio");
    removeAll(kInputs);
    removeAll("/private/var/bound");
    removeAll("/private/tmp/btrfs.img");
  }

  // Copy, copy over, swap keeping a backup, restore, remove: each succeeds,
  // and no staging directory is left anywhere.
  static void expectEveryOperationWorks() {
    const std::string first = kInputs + "/first.vst3";
    const std::string second = kInputs + "/second.vst3";
    const std::string backup = kInstalled + ".zelka-backup-1";
    const OperationBatch batch = {
        {{"op", "copyBundle"}, {"source", first}, {"destination", kInstalled}},
        {{"op", "copyBundle"}, {"source", second}, {"destination", kInstalled}},
        {{"op", "swapBundle"}, {"source", first}, {"destination", kInstalled}, {"backup", backup}},
        {{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", backup}},
    };
    const HelperRun run = runBatch(batch);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(treeContent(kInstalled), treeContent(second));
    EXPECT_FALSE(fs::exists(backup));
    const HelperRun removed = runBatch({{{"op", "removeBundle"}, {"path", kInstalled}}});
    EXPECT_EQ(removed.exitStatus, 0) << removed.err;
    EXPECT_FALSE(fs::exists(kInstalled));
    EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
    EXPECT_EQ(stagingDirectoriesIn(kVst3), std::set<std::string>{});
  }
};

// The folder is a bind mount of a directory of the system volume: the same
// device as "/private/var/db", but a rename between the two mounts fails.
TEST_F(StagingVolume, ABindMountOfTheSystemVolume) {
  makeDirectory("/private/var/bound", 0755);
  makeDirectory(kVst3, 0755);
  ASSERT_EQ(::mount("/private/var/bound", kVst3.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct stat folder {};
  struct stat system {};
  ASSERT_EQ(::stat(kVst3.c_str(), &folder), 0);
  ASSERT_EQ(::stat(kStagingParent.c_str(), &system), 0);
  ASSERT_EQ(folder.st_dev, system.st_dev);
  expectEveryOperationWorks();
}

// The plug-in folders lie in a btrfs subvolume of a loop-mounted image.
TEST_F(StagingVolume, APluginFolderInABtrfsSubvolume) {
  const std::string image = "/private/tmp/btrfs.img";
  ASSERT_EQ(shell("truncate -s 160M " + image), 0);
  ASSERT_EQ(shell("mkfs.btrfs -q -f " + image), 0) << "mkfs.btrfs (btrfs-progs) is needed";
  ASSERT_EQ(shell("mount -o loop " + image + " " + kLibrary), 0) << "cannot loop-mount the btrfs image";
  ASSERT_EQ(shell("btrfs subvolume create " + kLibrary + "/Audio"), 0);
  makeDirectory(kVst3, 0755);
  struct stat folder {};
  struct stat library {};
  ASSERT_EQ(::stat(kVst3.c_str(), &folder), 0);
  ASSERT_EQ(::stat(kLibrary.c_str(), &library), 0);
  ASSERT_NE(folder.st_dev, library.st_dev) << "not in a subvolume of its own";
  expectEveryOperationWorks();
}

}  // namespace
}  // namespace zelkakiv::test
