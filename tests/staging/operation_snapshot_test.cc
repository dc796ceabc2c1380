// The per-operation staging directory: where it is made, who may make it, what
// its teardown removes or keeps, and the sealed copy it holds.
#include "helper/staging/operation_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <system_error>

#include "shared/helper_failure.h"
#include "tests/staging/staging_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

using test::Entry;
using test::inspect;
using test::makeDirectory;
using test::makeLink;
using test::writeFile;

// Counts the names that start with the staging prefix; rfind with position 0 can match only at the
// start. A directory that cannot be opened gives -1, which no real count equals.
int stagingEntries(const std::string& directory) {
  int count = 0;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return -1;
  while (const dirent* e = ::readdir(dir)) {
    if (std::string(e->d_name).rfind(".zelkakiv-helper.", 0) == 0) ++count;
  }
  ::closedir(dir);
  return count;
}

UniqueFd openDir(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Turns a refusal into text that can be compared. Only HelperFailure is caught; another exception
// passes through and fails the test. When nothing is thrown the result is "(no failure)", so a
// mismatch shows plainly what happened.
std::string failureText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HelperFailure& failure) {
    return failure.what();
  }
  return "(no failure)";
}

struct ParentCase {
  const char* name;
  const char* volume;  // where the destination folder lives; nullptr: no destination
  bool stagesInDestination;
};

// The cases rely on the sandbox having /Library on the system volume and /Volumes/External on
// another one.
const ParentCase kParents[] = {
    {"no destination stages under the system database folder", nullptr, false},
    {"a destination on the system volume stages under the system database folder", "/Library", false},
    {"a destination on another volume stages inside the destination", "/Volumes/External", true},
};

class StagingParent : public ::testing::TestWithParam<ParentCase> {};

TEST_P(StagingParent, CreatesAPrivateDirectoryOnTheDestinationsVolume) {
  ASSERT_SANDBOX();
  const ParentCase& c = GetParam();
  std::optional<test::ScratchDirectory> folder;
  UniqueFd destination;
  if (c.volume != nullptr) {
    folder.emplace(c.volume);
    // Root's own folder with mode 0755 is acceptable as a parent; the UntrustedSecondVolume cases
    // show that group or other write access is refused.
    ASSERT_EQ(::chmod(folder->path().c_str(), 0755), 0);
    destination = openDir(folder->path());
  }
  const std::string parent = c.stagesInDestination ? folder->path() : "/private/var/db";
  // Declared outside the inner block so that the path can still be checked after the snapshot's
  // destructor has run.
  std::string path;
  {
    OperationSnapshot snapshot(destination ? std::optional<int>(destination.get()) : std::nullopt);
    path = snapshot.path();
    // The dots in the parent path are escaped first, so a folder a.b becomes a\.b and matches only
    // itself. The name then has to be the prefix followed by exactly eight letters or digits.
    EXPECT_TRUE(std::regex_match(path, std::regex(std::regex_replace(parent, std::regex("[.]"), "\\.") +
                                                  "/\\.zelkakiv-helper\\.[A-Za-z0-9]{8}")))
        << path;
    const Entry e = inspect(path);
    EXPECT_EQ(e.type, static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(e.perms, 0700u);
    EXPECT_EQ(e.uid, 0u);
    struct stat byPath {
    }, byFd{};
    // The path and the descriptor must lead to the same directory. Inode numbers are unique only
    // within a volume, so the device is compared as well, and lstat keeps a link at the path from
    // passing for its target.
    ASSERT_EQ(::lstat(path.c_str(), &byPath), 0);
    ASSERT_EQ(::fstat(snapshot.fd(), &byFd), 0);
    EXPECT_EQ(byPath.st_ino, byFd.st_ino);
    EXPECT_EQ(byPath.st_dev, byFd.st_dev);
  }
  EXPECT_FALSE(inspect(path).exists);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingParent, ::testing::ValuesIn(kParents), test::CaseName());

struct UntrustedCase {
  const char* name;
  mode_t mode;
  uid_t owner;
};

// Each row spoils one thing: the first two keep root as owner and add one write bit, and the third
// keeps the accepted mode 0755 but changes the owner.
const UntrustedCase kUntrusted[] = {
    {"group writable", 0775, 0},
    {"other writable", 0757, 0},
    {"owned by another user", 0755, 65534},
};

class UntrustedSecondVolume : public ::testing::TestWithParam<UntrustedCase> {};

TEST_P(UntrustedSecondVolume, IsRefusedAndNothingIsCreated) {
  ASSERT_SANDBOX();
  const UntrustedCase& c = GetParam();
  test::ScratchDirectory folder("/Volumes/External");
  ASSERT_EQ(::chmod(folder.path().c_str(), c.mode), 0);
  ASSERT_EQ(::chown(folder.path().c_str(), c.owner, 0), 0);
  UniqueFd destination = openDir(folder.path());
  EXPECT_EQ(failureText([&] { OperationSnapshot snapshot(destination.get()); }),
            "The redirected plug-in folder at " + folder.path() +
                " is not protected for administrator installation. Give your account write "
                "access to that folder, then retry in Kiv.");
  EXPECT_EQ(stagingEntries(folder.path()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UntrustedSecondVolume, ::testing::ValuesIn(kUntrusted), test::CaseName());

// "/private/var/db", or a folder above it below "/", that others may change:
// the refusal names the staging folder and says an administrator repairs it
// (the plug-in folders' advice to give one's account write access would be
// wrong here). A "/" that others may write keeps its own words.
struct UntrustedParentCase {
  const char* name;
  const char* directory;
  mode_t mode;
  uid_t owner;
  const char* expected;
};

const char* const kUntrustedStagingParent =
    "The staging folder /private/var/db is not protected for administrator installation. It and every folder "
    "above it must be owned by root and writable by root alone, without custom access rules; ask an "
    "administrator to repair it, then retry in Kiv.";

// Mode 01777 has the sticky bit, which stops users from removing each other's entries but still
// lets anyone add new ones, so the folder is refused all the same.
const UntrustedParentCase kUntrustedParents[] = {
    {"writable by everyone", "/private/var/db", 0777, 0, kUntrustedStagingParent},
    {"writable by its group", "/private/var/db", 0775, 0, kUntrustedStagingParent},
    {"owned by another user", "/private/var/db", 0755, 65534, kUntrustedStagingParent},
    {"a writable folder above it", "/private/var", 01777, 0, kUntrustedStagingParent},
    {"a writable root", "/", 0777, 0, "filesystem root is not protected for administrator installation"},
};

class UntrustedDefaultParent : public ::testing::TestWithParam<UntrustedParentCase> {};

TEST_P(UntrustedDefaultParent, IsRefusedInItsOwnWordsAndNothingIsCreated) {
  ASSERT_SANDBOX();
  const UntrustedParentCase& c = GetParam();
  // These are real system directories that later tests also need, so their owner and mode are kept
  // here and put back before the results are compared.
  struct stat before {};
  ASSERT_EQ(::stat(c.directory, &before), 0);
  // The folder is shared, so the test compares counts from before and after instead of expecting
  // zero.
  const int entries = stagingEntries("/private/var/db");
  ASSERT_EQ(::chmod(c.directory, c.mode), 0);
  ASSERT_EQ(::chown(c.directory, c.owner, 0), 0);
  const std::string text = failureText([] { OperationSnapshot snapshot; });
  ASSERT_EQ(::chown(c.directory, before.st_uid, before.st_gid), 0);
  // The mask drops the file type from st_mode: 040755 becomes 0755.
  ASSERT_EQ(::chmod(c.directory, before.st_mode & 07777), 0);
  EXPECT_EQ(text, c.expected);
  EXPECT_EQ(stagingEntries("/private/var/db"), entries);
}

INSTANTIATE_TEST_SUITE_P(Cases, UntrustedDefaultParent, ::testing::ValuesIn(kUntrustedParents), test::CaseName());

// An access list counts like a mode: on a folder below "/" it gets the staging
// folder's own sentence, on "/" itself the words of the path check. When
// several things are wrong, a folder below "/" that others could change is
// named before an unprotected "/" and before a link met further down.
struct DefaultParentFault {
  // Faults are given as functions because access lists and renames cannot be described by a mode
  // and an owner alone. The loop runs spoil, tries the construction, then runs repair.
  const char* name;
  std::function<void()> spoil;
  std::function<void()> repair;
  std::string expected;
};

// If the text does not parse, the ASSERT leaves this function only, not its caller. Setting the
// list uses EXPECT instead, so that the list is still freed after a failure.
void setAcl(const char* path, const char* text) {
  acl_t acl = ::acl_from_text(text);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(::acl_set_file(path, ACL_TYPE_ACCESS, acl), 0) << path;
  ::acl_free(acl);
}

// The added rule lets user 65534 read and search but not write, so a refusal shows that the
// presence of an extra rule is enough. The m entry is the mask that a list with a named user must
// have.
constexpr const char* kExtraRule = "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::r-x";
// Just the three basic entries, equal to mode 0755; setting them takes the extra rule away again.
constexpr const char* kPlainRules = "u::rwx,g::r-x,o::r-x";

TEST(OperationSnapshotConstruction, NamesTheDefaultParentsFaultsInTheirOwnWords) {
  ASSERT_SANDBOX();
  // The real directory steps aside and a relative link takes its name, so /private/var/db still
  // leads to the same contents.
  const auto linkedDb = [] {
    ASSERT_EQ(::rename("/private/var/db", "/private/var/db.zk-real"), 0);
    ASSERT_EQ(::symlink("db.zk-real", "/private/var/db"), 0);
  };
  // The link has to go first: a directory cannot be renamed onto a link.
  const auto realDb = [] {
    ::unlink("/private/var/db");
    ASSERT_EQ(::rename("/private/var/db.zk-real", "/private/var/db"), 0);
  };
  const DefaultParentFault faults[] = {
      {"an access list on a folder above it", [] { setAcl("/private/var", kExtraRule); },
       [] { setAcl("/private/var", kPlainRules); }, kUntrustedStagingParent},
      {"an access list on the root", [] { setAcl("/", kExtraRule); }, [] { setAcl("/", kPlainRules); },
       "The redirected plug-in folder at / has custom access rules. Give your account write access in Finder, then "
       "retry in Kiv."},
      {"a writable root and a writable folder below it",
       [] {
         ::chmod("/", 0777);
         ::chmod("/private/var", 0777);
       },
       [] {}, kUntrustedStagingParent},
      {"a writable folder above a link",
       [&] {
         ::chmod("/private/var", 01777);
         linkedDb();
       },
       realDb, kUntrustedStagingParent},
  };
  for (const DefaultParentFault& f : faults) {
    SCOPED_TRACE(f.name);
    // Counted before spoil and again after repair, when the path names the real directory in both
    // cases.
    const int entries = stagingEntries("/private/var/db");
    struct stat root {
    }, var{};
    ASSERT_EQ(::stat("/", &root), 0);
    ASSERT_EQ(::stat("/private/var", &var), 0);
    f.spoil();
    const std::string text = failureText([] { OperationSnapshot snapshot; });
    f.repair();
    // The modes are put back here for the rows that only change modes, one of which has an empty
    // repair. This also follows the access list repairs, which leave mode 0755 whatever the folder
    // had before.
    ASSERT_EQ(::chmod("/", root.st_mode & 07777), 0);
    ASSERT_EQ(::chmod("/private/var", var.st_mode & 07777), 0);
    EXPECT_EQ(text, f.expected);
    EXPECT_EQ(stagingEntries("/private/var/db"), entries);
  }
}

TEST(OperationSnapshotConstruction, RefusesAnyoneButRootAndCreatesNothing) {
  ASSERT_SANDBOX();
  const int before = stagingEntries("/private/var/db");
  // The message is compared inside the callback because only an exit code comes back: 0 for the
  // expected words, 1 for others.
  const int rc = test::runAs(
      [] { return failureText([] { OperationSnapshot snapshot; }) == "install helper must run as root" ? 0 : 1; });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(stagingEntries("/private/var/db"), before);
}

// A staging parent reached through a link is never used, even one that leads
// to the right place.
TEST(OperationSnapshotConstruction, RefusesALinkOnTheWayToTheStagingParent) {
  ASSERT_SANDBOX();
  const int before = stagingEntries("/private/var/db");
  ASSERT_EQ(::rename("/private/var/db", "/private/var/db.zk-real"), 0);
  ASSERT_EQ(::symlink("db.zk-real", "/private/var/db"), 0);
  const std::string text = failureText([] { OperationSnapshot snapshot; });
  ::unlink("/private/var/db");
  ASSERT_EQ(::rename("/private/var/db.zk-real", "/private/var/db"), 0);
  // Only the beginning is compared; what follows the opening bracket is left open and printed if
  // the check fails.
  EXPECT_EQ(text.rfind("directory component db is missing or contains a symlink (", 0), 0u) << text;
  EXPECT_EQ(stagingEntries("/private/var/db"), before);
}

// The folder lies under /Library, on the same volume as the staging folder, because renameat
// cannot move an item between volumes. The link inside Old.vst3 points at the staging parent, so a
// teardown that followed links would do visible damage.
class Teardown : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
    destination_ = openDir(folder_.path());
    makeDirectory(folder_ / "Old.vst3", 0755);
    makeDirectory(folder_ / "Old.vst3/Contents", 0755);
    writeFile(folder_ / "Old.vst3/Contents/binary", "old");
    makeLink("/private/var/db", folder_ / "Old.vst3/Contents/outside");
  }
  test::ScratchDirectory folder_{"/Library"};
  UniqueFd destination_;
};

TEST_F(Teardown, RemovesTheDirectoryAndEverythingMovedIn) {
  std::string path;
  {
    OperationSnapshot snapshot(destination_.get());
    path = snapshot.path();
    ASSERT_EQ(::renameat(destination_.get(), "Old.vst3", snapshot.fd(), "removed"), 0);
    writeFile(path + "/package.pkg", "pkg");
  }
  EXPECT_FALSE(inspect(path).exists);
  EXPECT_FALSE(inspect(folder_ / "Old.vst3").exists);
  EXPECT_TRUE(inspect("/private/var/db").exists);  // the link inside was removed, not followed
}

TEST_F(Teardown, PreserveKeepsTheDirectoryAndItsContents) {
  std::string path;
  {
    OperationSnapshot snapshot(destination_.get());
    path = snapshot.path();
    ASSERT_EQ(::renameat(destination_.get(), "Old.vst3", snapshot.fd(), "previous"), 0);
    snapshot.preserve();
  }
  EXPECT_EQ(test::readFile(path + "/previous/Contents/binary"), "old");
  // A preserved directory outlives its snapshot, so the test has to remove it.
  test::removeAll(path);
}

// The lock that marks a live snapshot: held for the snapshot's whole life, by
// the snapshot alone, so a tool it ran that lives on does not keep it.
bool lockIsFree(const std::string& path) {
  // A flock belongs to the open file, not to the process, so a fresh open competes with the
  // snapshot's lock even from here. LOCK_NB makes the attempt fail at once instead of waiting, and
  // a lock gained is released when fd closes on return.
  const UniqueFd fd = openDir(path);
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST_F(Teardown, TheLockIsHeldWhileTheSnapshotLivesAndByNoToolItRan) {
  std::string path;
  {
    OperationSnapshot snapshot(destination_.get());
    path = snapshot.path();
    EXPECT_FALSE(lockIsFree(path));
    // The tool leaves a child behind that outlives the snapshot.
    const ToolResult result = snapshot.run("/bin/sh", {"-c", "sleep 2 >/dev/null 2>&1 & exit 0"});
    // The shell has exited while its sleep runs on for about two seconds. Had the sleep inherited
    // the snapshot's descriptor, the lock would still be held at the last check.
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(lockIsFree(path));
    // Keeps the directory in place, since lockIsFree must be able to open it after the snapshot is
    // gone.
    snapshot.preserve();
  }
  EXPECT_TRUE(lockIsFree(path));
  test::removeAll(path);
}

// The input is deliberately looser than a sealed copy may be, with modes 0777 and 0775, and holds
// a relative link that stays inside the bundle.
class SnapshotCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    makeDirectory(bundle(), 0777);
    makeDirectory(bundle() + "/Contents", 0775);
    writeFile(bundle() + "/Contents/binary", "code", 0775);
    makeLink("Contents/binary", bundle() + "/current");
  }
  std::string bundle() const { return input_ / "Reverb.vst3"; }
  test::ScratchDirectory input_;
};

TEST_F(SnapshotCopy, ReturnsTheSealedCopy) {
  OperationSnapshot snapshot;
  const std::string staged = snapshot.copy(bundle(), "Reverb.vst3");
  EXPECT_EQ(staged, snapshot.path() + "/Reverb.vst3");
  // The empty suffix stands for the bundle itself. Sealing drops write access for group and
  // others: 0777 and 0775 both become 0755.
  for (const auto& [rel, perms] :
       {std::pair<const char*, mode_t>{"", 0755}, {"/Contents", 0755}, {"/Contents/binary", 0755}}) {
    const Entry e = inspect(staged + rel);
    EXPECT_EQ(e.uid, 0u) << rel;
    EXPECT_EQ(e.perms, perms) << rel;
  }
  EXPECT_EQ(test::linkTarget(staged + "/current"), "Contents/binary");
  EXPECT_EQ(inspect(bundle()).perms, 0777u);  // the input itself is untouched
}

TEST_F(SnapshotCopy, OntoAnExistingNameFailsWithThePlatformError) {
  OperationSnapshot snapshot;
  writeFile(snapshot.path() + "/package.pkg", "already here");
  // Caught by hand rather than with EXPECT_THROW because the error code matters: it must be
  // EEXIST, and the existing file must keep its contents.
  try {
    snapshot.copy(bundle(), "package.pkg");
    FAIL() << "copied";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST) << e.what();
  }
  EXPECT_EQ(test::readFile(snapshot.path() + "/package.pkg"), "already here");
}

TEST_F(SnapshotCopy, PassesOnTheSealingRefusal) {
  // An absolute target outside the bundle, unlike the relative link from SetUp, which the copy
  // accepts.
  makeLink("/private/var/db", bundle() + "/Contents/escape");
  OperationSnapshot snapshot;
  EXPECT_EQ(failureText([&] { snapshot.copy(bundle(), "Reverb.vst3"); }),
            "staged input contains an escaping or cyclic symlink");
}

}  // namespace
}  // namespace zelkakiv
