// The signed client and manager application as users' machines hold them:
// installed on btrfs (its top level and a subvolume), on XFS and on ext4, each
// a loop-mounted image made by mkfs, and run with their libraries reached
// through an overlay of /usr/lib. The daemon admits the client and acts for
// the manager on each, whichever way it looks up mounts. And a kernel below
// the floor, as a development build can be told to pretend one.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

constexpr long kOverlayMagic = 0x794c7630;
const std::string kInstalled = "/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3";

void runTool(const std::vector<std::string>& argv) {
  Launch how(argv);
  how.user = std::nullopt;
  const Finished done = run(how);
  if (done.status != 0) throw std::runtime_error(argv[0] + " failed: " + done.out + done.err);
}

// A file system made by mkfs on a sparse image and loop-mounted; with a
// subvolume, the programs go into a btrfs subvolume of it.
class LoopFileSystem {
 public:
  LoopFileSystem(const std::string& name, const std::vector<std::string>& mkfs, bool subvolume)
      : image_("/private/var/zk-" + name + ".img"), mountPoint_("/Volumes/zk-" + name) {
    removeAll(image_);
    runTool({"/usr/bin/truncate", "-s", "320M", image_});
    std::vector<std::string> make = mkfs;
    make.push_back(image_);
    runTool(make);
    makeDirectory(mountPoint_, 0755);
    runTool({"/usr/bin/mount", "-o", "loop", image_, mountPoint_});
    directory_ = mountPoint_;
    if (subvolume) {
      directory_ = mountPoint_ + "/apps";
      runTool({"/usr/bin/btrfs", "-q", "subvolume", "create", directory_});
    }
    ::chmod(directory_.c_str(), 0755);
  }
  ~LoopFileSystem() {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    ::rmdir(mountPoint_.c_str());
    ::unlink(image_.c_str());
  }

  // The built program installed here as the package installs it: root's,
  // set-group-ID to the exec group.
  std::string install(const std::string& built) const {
    const std::string copy = directory_ + "/" + std::filesystem::path(built).filename().string();
    std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing);
    if (::chown(copy.c_str(), 0, execGroup()) != 0 || ::chmod(copy.c_str(), 02755) != 0) {
      throw std::runtime_error("cannot install " + copy);
    }
    return copy;
  }

 private:
  std::string image_;
  std::string mountPoint_;
  std::string directory_;
};

// /usr/lib seen through an overlay whose upper layer is on another file
// system, as with systemd-sysext or a live system: each layer's files report
// a device of their own.
class UsrLibOverlay {
 public:
  UsrLibOverlay() {
    makeDirectory(kLayers, 0755);
    check(::mount("tmpfs", kLayers, "tmpfs", 0, "mode=0755") == 0, "mount the overlay's layers");
    makeDirectory(std::string(kLayers) + "/upper", 0755);
    makeDirectory(std::string(kLayers) + "/work", 0755);
    const std::string options =
        std::string("lowerdir=/usr/lib,upperdir=") + kLayers + "/upper,workdir=" + kLayers + "/work";
    check(::mount("overlay", "/usr/lib", "overlay", 0, options.c_str()) == 0, "mount the overlay of /usr/lib");
  }
  ~UsrLibOverlay() {
    ::umount2("/usr/lib", MNT_DETACH);
    ::umount2(kLayers, MNT_DETACH);
  }

 private:
  static constexpr const char* kLayers = "/private/var/zk-overlay-layers";
};

struct Layout {
  std::string name;
  std::vector<std::string> mkfs;
  bool subvolume = false;
  bool overlay = false;
  bool olderKernelPaths = false;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class FileSystems : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kInstalled);
  }
  void TearDown() override { removeAll(kInstalled); }
};

// The real client, run by the manager application, both installed there.
TEST_P(FileSystems, TheSignedClientAndManagerInstalledThereAreServed) {
  const Layout& layout = GetParam();
  std::optional<UsrLibOverlay> overlay;
  if (layout.overlay) {
    overlay.emplace();
    struct statfs fs {};
    ASSERT_EQ(::statfs("/lib/x86_64-linux-gnu/libc.so.6", &fs), 0);
    ASSERT_EQ(fs.f_type, kOverlayMagic) << "the C library is not reached through the overlay";
  }
  const LoopFileSystem fileSystem(layout.name, layout.mkfs, layout.subvolume);
  const std::string client = fileSystem.install(buildDir() + "/bin/zelkakiv-xpc-client");
  const std::string manager = fileSystem.install(buildDir() + "/tests/fixtures/zk-manager-app");

  std::vector<std::string> environment;
  if (layout.olderKernelPaths) environment.push_back("ZELKAKIV_OLDER_KERNEL_PATHS=1");
  Daemon daemon(Daemon::Start::direct, environment);
  const std::string batch = userBatchFile(
      "fs.json", {{{"op", "copyBundle"}, {"source", userBundle("fs.vst3", "fs")}, {"destination", kInstalled}}});
  const Finished ping = run(Launch({manager, client, "ping"}));
  EXPECT_EQ(ping.out, "ZelKaKivHelper alive\n") << ping.err;
  const Finished served = run(Launch({manager, client, "batch", batch}));
  EXPECT_EQ(served.status, 0) << served.out << served.err;
  struct stat st {};
  EXPECT_EQ(::lstat((kInstalled + "/Contents/Info.plist").c_str(), &st), 0);
}

std::vector<Layout> layouts() {
  const std::vector<std::string> btrfs{"/usr/sbin/mkfs.btrfs", "-q"};
  const std::vector<std::string> xfs{"/usr/sbin/mkfs.xfs", "-q"};
  const std::vector<std::string> ext4{"/usr/sbin/mkfs.ext4", "-q"};
  std::vector<Layout> cases;
  for (const bool older : {false, true}) {
    const std::string suffix = older ? " by mountinfo" : "";
    cases.push_back({"btrfs" + suffix, btrfs, false, false, older});
    cases.push_back({"btrfs subvolume" + suffix, btrfs, true, false, older});
    cases.push_back({"xfs" + suffix, xfs, false, false, older});
    cases.push_back({"ext4" + suffix, ext4, false, false, older});
    cases.push_back({"ext4 with an overlay of usr lib" + suffix, ext4, false, true, older});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FileSystems, ::testing::ValuesIn(layouts()),
                         [](const auto& test) { return caseName(test.param.name); });

// Without a facility the floor needs, the daemon serves nobody: it writes one
// journal entry naming what is missing and ends with status 1 before it takes
// its socket, so a service manager shows the failure and the reason.
class KernelFloor : public ::testing::TestWithParam<std::string> {};

TEST_P(KernelFloor, OneJournalEntryNamesWhatIsMissingAndTheStartEndsWith1) {
  ASSERT_SANDBOX();
  prepareSocketDirectory();
  JournalCapture journal;
  Launch start({buildDir() + "/bin/zelkakiv-helper"});
  start.user = std::nullopt;
  start.environment = {"ZELKAKIV_WITHHELD_KERNEL_FACILITY=" + GetParam()};
  const Finished ended = run(start);
  EXPECT_EQ(ended.status, 1) << ended.err;
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].at("MESSAGE"), ::testing::StartsWith("The kernel lacks what identifying peers needs: "));
  EXPECT_THAT(records[0].at("MESSAGE"), ::testing::HasSubstr(GetParam()));
  EXPECT_EQ(records[0].at("PRIORITY"), "3");
  struct stat st {};
  EXPECT_NE(::lstat(std::string(Wire::kSocketPath).c_str(), &st), 0) << "the socket was taken";
}

INSTANTIATE_TEST_SUITE_P(Facilities, KernelFloor, ::testing::Values("SO_PASSPIDFD", "SO_PEERPIDFD"),
                         [](const auto& test) { return caseName(test.param); });

}  // namespace
}  // namespace zelkakiv::test
