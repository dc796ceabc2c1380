// The descriptor walk from "/" that refuses every link, the repair rule for
// restricted plug-in ancestors, and the test for a path protected for
// administrator installation, on real directories, links, files and ACLs.
#include "helper/security/trusted_directory.h"
#include "helper/security/redirected_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/security/security_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

namespace os = OperationSecurity;
using test::customRules;
using test::idOf;
using test::idOfPath;
using test::kMissing;
using test::makeDirectory;
using test::makeLink;
using test::notProtected;
using test::outcomeOf;
using test::permsOf;
using test::present;

constexpr const char* kVst3 = "/Library/Audio/Plug-Ins/VST3";

std::string componentRefused(const std::string& segment, int err) {
  return "directory component " + segment + " is missing or contains a symlink (" + std::to_string(err) + ")";
}

// Every test starts without the plug-in trees and the fixtures on the second
// volume, and leaves none behind.
class TrustedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    clean();
  }
  void TearDown() override { clean(); }
  static void clean() {
    ::chmod("/", 0755);
    ::chmod("/Library", 0755);
    test::removeAll("/Library/Audio");
    test::removeAll("/Library/Application Support");
    test::removeAll("/Volumes/External/zk");
  }
};

TEST(TrustedDirectoryRules, MetadataIsTrustedOnlyWhenRootOwnedAndNotGroupOrOtherWritable) {
  struct Case {
    std::uint32_t owner;
    std::uint32_t mode;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{{0, S_IFDIR | 0755, true},
                                         {0, S_IFDIR | 0700, true},
                                         {0, S_IFDIR | 01755, true},
                                         {0, S_IFDIR | 0775, false},
                                         {0, S_IFDIR | 0757, false},
                                         {0, S_IFDIR | 01777, false},
                                         {501, S_IFDIR | 0755, false},
                                         {65534, S_IFDIR | 0700, false}}) {
    EXPECT_EQ(os::isTrustedDirectoryMetadata(c.owner, c.mode), c.trusted) << c.owner << " " << std::oct << c.mode;
  }
}

TEST(TrustedDirectoryRules, OnlyRootOwned0700PluginAncestorsAreRepaired) {
  struct Case {
    const char* path;
    std::uint32_t owner;
    std::uint32_t mode;
    bool repair;
  };
  for (const Case& c : std::vector<Case>{{"/Library/Audio/Plug-Ins", 0, S_IFDIR | 0700, true},
                                         {"/Library/Application Support/Avid", 0, 0700, true},
                                         {kVst3, 0, S_IFDIR | 04700, true},
                                         {"/Library/Audio/Plug-Ins", 0, S_IFDIR | 0750, false},
                                         {"/Library/Audio/Plug-Ins", 0, S_IFDIR | 0711, false},
                                         {"/Library/Audio/Plug-Ins", 0, S_IFDIR | 0755, false},
                                         {"/Library/Audio/Plug-Ins", 501, S_IFDIR | 0700, false},
                                         {"/Library", 0, S_IFDIR | 0700, false},
                                         {"/Library/Application Support", 0, S_IFDIR | 0700, false},
                                         {"/Volumes/External/VST3", 0, S_IFDIR | 0700, false}}) {
    EXPECT_EQ(os::shouldRepairRestrictedPluginDirectory(c.path, c.owner, c.mode), c.repair) << c.path;
  }
}

TEST_F(TrustedDirectory, OpenDirectoryCreatesMissingFoldersOnlyWhenAsked) {
  EXPECT_EQ(outcomeOf([] { os::openDirectory(kVst3, false); }), kMissing);
  EXPECT_FALSE(present("/Library/Audio"));

  const mode_t previous = ::umask(077);
  UniqueFd fd;
  const std::string outcome = outcomeOf([&] { fd = os::openDirectory(kVst3, true); });
  ::umask(previous);
  ASSERT_EQ(outcome, "");
  EXPECT_EQ(idOf(fd.get()), idOfPath(kVst3));
  for (const char* dir : {"/Library/Audio", "/Library/Audio/Plug-Ins", kVst3}) {
    EXPECT_EQ(permsOf(dir), 0755u) << dir;
  }
  EXPECT_EQ(outcomeOf([] { os::openDirectory(kVst3, false); }), "");
}

TEST_F(TrustedDirectory, OpenDirectoryWalksEverySpellingFromTheRoot) {
  makeDirectory(kVst3);
  struct Case {
    std::string path;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"/", "/"},
                                         {"", "/"},
                                         {"Library", "/Library"},
                                         {"//Library///Audio/", "/Library/Audio"},
                                         {"/Library/Audio/Plug-Ins/VST3/..", "/Library/Audio/Plug-Ins"},
                                         {"/Library/./Audio", "/Library/Audio"}}) {
    UniqueFd fd;
    ASSERT_EQ(outcomeOf([&] { fd = os::openDirectory(c.path); }), "") << c.path;
    EXPECT_EQ(idOf(fd.get()), idOfPath(c.expected)) << c.path;
  }
}

TEST_F(TrustedDirectory, OpenDirectoryRefusesALinkOrAFileAsAComponent) {
  makeDirectory("/Library/Audio/Plug-Ins");
  makeDirectory("/Volumes/External/zk/VST3");
  makeLink("/Volumes/External/zk/VST3", kVst3);
  makeDirectory("/Library/Application Support/Avid");
  test::writeFile("/Library/Application Support/Avid/Audio", "not a folder");
  std::string tooLong = "/Library";
  while (tooLong.size() <= PATH_MAX) tooLong += "/a";

  struct Case {
    std::string path;
    bool create;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {kVst3, false, componentRefused("VST3", ENOTDIR)},
           {kVst3, true, componentRefused("VST3", ENOTDIR)},
           {std::string(kVst3) + "/Sub", true, componentRefused("VST3", ENOTDIR)},
           {"/Library/Application Support/Avid/Audio/Plug-Ins", true, componentRefused("Audio", ENOTDIR)},
           {"/Library/Application Support/Avid/Audio", false, componentRefused("Audio", ENOTDIR)},
           {"/Library/Audio/Plug-Ins/" + std::string(NAME_MAX + 1, 'n'), true,
            componentRefused(std::string(NAME_MAX + 1, 'n'), ENAMETOOLONG)},
           {std::string("/Library/Audio") + '\0' + "/Plug-Ins", true, "invalid directory path"},
           {tooLong, true, "invalid directory path"},
       }) {
    EXPECT_EQ(outcomeOf([&] { os::openDirectory(c.path, c.create); }), c.error) << c.path;
  }
  EXPECT_FALSE(present("/Volumes/External/zk/VST3/Sub"));
  EXPECT_EQ(test::readFile("/Library/Application Support/Avid/Audio"), "not a folder");
}

TEST_F(TrustedDirectory, RepairWidensOnlyRestrictedPluginAncestorsAndOnlyWhenCreating) {
  struct Case {
    std::string restricted;  // the directory given mode/owner below
    mode_t mode;
    uid_t owner;
    bool create;
    mode_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"/Library/Audio/Plug-Ins", 0700, 0, true, 0755},
           {kVst3, 0700, 0, true, 0755},
           {"/Library/Audio", 0700, 0, true, 0755},
           {"/Library/Audio/Plug-Ins", 0750, 0, true, 0750},
           {"/Library/Audio/Plug-Ins", 0711, 0, true, 0711},
           {"/Library/Audio/Plug-Ins", 0700, 501, true, 0700},
           {"/Library/Audio/Plug-Ins", 0700, 0, false, 0700},
           {"/Library", 0700, 0, true, 0700},
       }) {
    clean();
    makeDirectory(kVst3);
    makeDirectory(c.restricted, c.mode, c.owner);
    EXPECT_EQ(outcomeOf([&] { os::openDirectory(kVst3, c.create); }), "") << c.restricted;
    EXPECT_EQ(permsOf(c.restricted), c.expected) << c.restricted << " create=" << c.create;
    struct stat st {};
    ASSERT_EQ(::stat(c.restricted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << "ownership is never changed";
  }
}

TEST_F(TrustedDirectory, ConcurrentCreatorsBothGetTheSameNewFolder) {
  for (int round = 0; round < 50; ++round) {
    clean();
    UniqueFd a, b;
    std::string errorA, errorB;
    std::thread first([&] { errorA = outcomeOf([&] { a = os::openDirectory(kVst3, true); }); });
    std::thread second([&] { errorB = outcomeOf([&] { b = os::openDirectory(kVst3, true); }); });
    first.join();
    second.join();
    ASSERT_EQ(errorA, "") << "round " << round;
    ASSERT_EQ(errorB, "") << "round " << round;
    EXPECT_EQ(idOf(a.get()), idOfPath(kVst3));
    EXPECT_EQ(idOf(b.get()), idOfPath(kVst3));
    EXPECT_EQ(permsOf(kVst3), 0755u);
  }
}

TEST_F(TrustedDirectory, TrustedPathRequiresRootOwnershipNoGroupOrOtherWriteAndNoAccessList) {
  const std::string base = "/Volumes/External/zk";
  const std::string path = base + "/a/b/VST3";
  struct Case {
    const char* label;
    std::function<void()> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all protected", [] {}, ""},
      {"0700 is fine", [&] { ::chmod((base + "/a").c_str(), 0700); }, ""},
      {"intermediate 0775", [&] { ::chmod((base + "/a").c_str(), 0775); }, notProtected(path)},
      {"leaf 1777", [&] { ::chmod(path.c_str(), 01777); }, notProtected(path)},
      {"intermediate owned by 501", [&] { ::chown((base + "/a/b").c_str(), 501, 0); }, notProtected(path)},
      {"access list on intermediate", [&] { test::setAccessAcl(base + "/a", "u::rwx,g::r-x,o::r-x,u:501:r-x,m::r-x"); },
       customRules(base + "/a")},
      {"default access list on leaf",
       [&] { test::setAccessAcl(path, "u::rwx,g::r-x,o::r-x,u:501:rwx,m::rwx", ACL_TYPE_DEFAULT); }, customRules(path)},
      {"group-writable root", [] { ::chmod("/", 0775); },
       "filesystem root is not protected for administrator installation"},
      {"link on the way",
       [&] {
         ::rename((base + "/a").c_str(), (base + "/real-a").c_str());
         makeLink("real-a", base + "/a");
       },
       componentRefused("a", ENOTDIR)},
      {"missing leaf", [&] { ::rmdir(path.c_str()); }, kMissing},
  };
  for (const Case& c : cases) {
    clean();
    makeDirectory(path);
    c.spoil();
    EXPECT_EQ(outcomeOf([&] { os::requireTrustedDirectoryPath(path); }), c.error) << c.label;
  }
}

TEST_F(TrustedDirectory, AccessListThatCannotBeReadIsARefusal) {
  // procfs keeps no access lists at all, so whether one applies cannot be told.
  EXPECT_EQ(outcomeOf([] { os::requireNoExtendedACL("/proc"); }),
            "Cannot verify access rules on plug-in folder /proc. Check its permissions in Finder, then retry "
            "in Kiv.");
  EXPECT_EQ(outcomeOf([] { os::requireNoExtendedACL("/Library"); }), "");
}

TEST_F(TrustedDirectory, OpenPluginDirectoryServesOnlyTheThreeFolders) {
  for (const char* path : {"/Library/Audio/Plug-Ins/VST3/", "/Library/Audio/Plug-Ins", "/library/audio/plug-ins/vst3",
                           "/Library/Audio/Plug-Ins/VST3/ZelKa X.vst3", "/Library/Audio/Plug-Ins//VST3", "/", ""}) {
    EXPECT_EQ(outcomeOf([&] { os::openPluginDirectory(path, true); }), "unsupported plugin directory") << path;
  }
  EXPECT_FALSE(present("/Library/Audio"));
  for (const char* path :
       {"/Library/Audio/Plug-Ins/Components", kVst3, "/Library/Application Support/Avid/Audio/Plug-Ins"}) {
    EXPECT_EQ(outcomeOf([&] { os::openPluginDirectory(path, false); }), kMissing) << path;
    UniqueFd fd;
    ASSERT_EQ(outcomeOf([&] { fd = os::openPluginDirectory(path, true); }), "") << path;
    EXPECT_EQ(idOf(fd.get()), idOfPath(path));
  }
}

}  // namespace
}  // namespace zelkakiv
