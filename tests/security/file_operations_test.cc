// Input paths are accepted only in resolved form inside the temporary areas,
// and entries inside plug-in folders are tested, renamed and removed relative
// to a descriptor without ever following a link.
#include "helper/security/file_operations.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/tree_walk.h"
#include "platform/posix/unique_fd.h"
#include "tests/security/security_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

namespace os = OperationSecurity;
using test::makeDirectory;
using test::makeLink;
using test::outcomeOf;
using test::present;

// The tests compare whole refusal texts, so rewording one in the helper breaks the rows here. This
// one covers a path that cannot be resolved, and both source and canonicalExisting give it.
constexpr const char* kUnresolvable = "input does not exist or contains a cyclic link";
// Given when a path does resolve but the result lies elsewhere, so a row shows whether resolution
// or location refused it.
constexpr const char* kOutside = "source must be inside the user temporary directory";

// Each test works in its own directory below /private/tmp and removes it afterwards.
class FileOperations : public ::testing::Test {
 protected:
  // The directory is named after the running test, so two tests of this fixture never share one.
  // Clearing it first drops what an interrupted run may have left. A failed ASSERT here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_SANDBOX();
    // Spelled with /private because source returns resolved paths: rows compare its result with
    // at(...) as plain text, and a /tmp spelling would never match.
    work_ = "/private/tmp/zk-fileops-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::removeAll(work_);
    makeDirectory(work_);
    // exists and removeTree take names relative to this descriptor. O_DIRECTORY makes the open
    // fail on anything but a directory.
    dir_.reset(::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
  }
  // GoogleTest calls this even when SetUp failed, so dir_ may hold no descriptor here. What a test
  // creates outside work_ is not covered, and each such test removes that itself.
  void TearDown() override {
    dir_.reset();
    test::removeAll(work_);
  }
  // Joins text without normalizing, so callers can pass nested names, links followed by "/sub/..",
  // or a name ending in a NUL.
  std::string at(const std::string& name) const { return work_ + "/" + name; }

  std::string work_;
  UniqueFd dir_;
};

TEST_F(FileOperations, SourceAcceptsOnlyResolvedPathsInsideTheTemporaryAreas) {
  test::writeFile(at("input.vst3"), "x");
  // These fixtures lie outside work_, so the end of this test has to remove them. The checks in
  // between are EXPECTs, which do not leave the test early.
  makeDirectory("/private/var/folders/zk/T");
  test::writeFile("/private/var/folders/zk/T/input.pkg", "x");
  makeDirectory("/private/var/db/zk-home");
  test::writeFile("/private/var/db/zk-home/secret", "x");
  // Begins with the same characters as /private/tmp but is another directory. A prefix comparison
  // that ignored the component boundary would let it in.
  makeDirectory("/private/tmpfoo");
  test::writeFile("/private/tmpfoo/x", "x");
  // The link itself sits in the temporary area while its target does not. The refusal expected
  // below shows that the resolved target counts, not where the link lies.
  makeLink("/private/var/db/zk-home/secret", at("escape"));
  makeLink("input.vst3", at("inside"));
  // The two links name each other, so following either one never reaches a file.
  makeLink("loop-b", at("loop-a"));
  makeLink("loop-a", at("loop-b"));

  // Grows by whole components until the length passes PATH_MAX, so the path is too long as a whole
  // although no single component is.
  std::string longPath = work_;
  while (longPath.size() <= PATH_MAX) longPath += "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

  struct Case {
    std::string path;
    // A row fills in either this or error, never both.
    std::string resolved;  // expected result, or empty when refused
    std::string error;
  };
  // The second row swaps the leading /private/tmp/ of work_ for /tmp/ and expects the /private
  // form back. The areas themselves, "/private/tmp" and "/tmp/", are refused: an input must lie
  // below one. A missing file inside the area gets kUnresolvable.
  const std::vector<Case> cases = {
      {at("input.vst3"), at("input.vst3"), ""},
      {"/tmp/" + work_.substr(std::strlen("/private/tmp/")) + "/input.vst3", at("input.vst3"), ""},
      {"/var/folders/zk/T/input.pkg", "/private/var/folders/zk/T/input.pkg", ""},
      {"/private/var/folders/zk/T/../T/./input.pkg", "/private/var/folders/zk/T/input.pkg", ""},
      {at("inside"), at("input.vst3"), ""},
      {at("escape"), "", kOutside},
      {"/private/tmp", "", kOutside},
      {"/tmp/", "", kOutside},
      {"/private/tmpfoo/x", "", kOutside},
      {"/private/var/db/zk-home/secret", "", kOutside},
      {at("missing"), "", kUnresolvable},
      {at("loop-a"), "", kUnresolvable},
      {"", "", kUnresolvable},
      // The kernel would see only the part before the NUL, an existing input.
      {at("input.vst3") + std::string(1, '\0') + "/../../../private/var/db/zk-home/secret", "", kUnresolvable},
      {longPath, "", kUnresolvable},
  };
  for (const Case& c : cases) {
    // Fresh for each row. On a refusal the assignment inside the lambda never happens, so got
    // stays empty and matches the empty resolved field.
    std::string got;
    const std::string error = outcomeOf([&] { got = os::source(c.path); });
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(got, c.resolved) << c.path;
  }
  test::removeAll("/private/var/folders/zk");
  test::removeAll("/private/var/db/zk-home");
  test::removeAll("/private/tmpfoo");
}

// Unlike source, canonicalExisting does not restrict where the entry lies: the accepted result
// here is under /private/var/db.
TEST_F(FileOperations, CanonicalExistingResolvesAnyExistingEntry) {
  makeDirectory("/private/var/db/zk-canonical/sub");
  makeLink("/private/var/db/zk-canonical", at("to-db"));
  makeLink("self", at("self"));
  std::string got;
  // to-db leads to /private/var/db/zk-canonical, sub goes one level down and ".." comes back up,
  // so the result is the link's target and not the link's own path.
  EXPECT_EQ(outcomeOf([&] { got = os::canonicalExisting(at("to-db") + "/sub/.."); }), "");
  EXPECT_EQ(got, "/private/var/db/zk-canonical");
  EXPECT_EQ(outcomeOf([&] { os::canonicalExisting(at("self")); }), kUnresolvable);
  EXPECT_EQ(outcomeOf([&] { os::canonicalExisting(at("to-db") + "/nothing"); }), kUnresolvable);
  test::removeAll("/private/var/db/zk-canonical");
}

TEST_F(FileOperations, MakePrivateDirectoryCreatesAFreshRootOnlyDirectory) {
  std::string a, b;
  // ASSERT rather than EXPECT, because the checks below read a and b and mean nothing if a call
  // was refused.
  ASSERT_EQ(outcomeOf([&] { a = os::makePrivateDirectory(at(".zk.XXXXXXXX")); }), "");
  ASSERT_EQ(outcomeOf([&] { b = os::makePrivateDirectory(at(".zk.XXXXXXXX")); }), "");
  EXPECT_NE(a, b);
  // rfind with position 0 can match only at the start, so this is a starts-with test. With the
  // size check it shows that the text before the placeholders is kept and that they are replaced
  // one for one.
  EXPECT_EQ(a.rfind(at(".zk."), 0), 0u) << a;
  EXPECT_EQ(a.size(), at(".zk.XXXXXXXX").size());
  EXPECT_EQ(test::permsOf(a), 0700u);
  // Every placeholder character is generated, not only the last six that the C
  // library's mkdtemp replaces: a name that keeps literal X's is easier to guess.
  const std::size_t placeholders = std::string("XXXXXXXX").size();
  std::vector<std::string> names{a, b};
  // Brings the sample to 16 names. A generated character may happen to be X, so one name proves
  // nothing; a position fails only when all 16 names have an X there.
  for (int i = 0; i < 14; ++i) names.push_back(os::makePrivateDirectory(at(".zk.XXXXXXXX")));
  for (std::size_t position = 0; position < placeholders; ++position) {
    bool generated = false;
    for (const std::string& name : names) {
      // Counts from the end of the name: with 8 placeholders, position 0 is the character right
      // after ".zk." and position 7 is the last one.
      const char c = name[name.size() - placeholders + position];
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
      generated = generated || c != 'X';
    }
    EXPECT_TRUE(generated) << "placeholder " << position << " was never replaced";
  }
  // A parent that does not exist, a template without placeholders, and a valid template followed
  // by a NUL. C calls would stop reading at that NUL and see a usable template, so the refusal has
  // to come from looking at the whole string.
  for (const std::string& bad :
       {at("missing/.zk.XXXXXXXX"), at("no-placeholder"), at(".zk.XXXXXXXX") + std::string(1, '\0')}) {
    EXPECT_EQ(outcomeOf([&] { os::makePrivateDirectory(bad); }), "cannot create private staging directory") << bad;
  }
}

TEST_F(FileOperations, ExistsCountsAnyEntryItselfAndNeverLeavesTheDirectory) {
  test::writeFile(at("file"), "x");
  makeDirectory(at("dir"));
  // The target does not exist, so a check that followed the link would report false; the entry
  // itself still counts.
  makeLink("nowhere", at("dangling"));
  // inner is really there, so "link-to-dir/inner" is not false for want of a target: a name may
  // not lead through another directory.
  makeDirectory("/private/var/db/zk-elsewhere/inner");
  makeLink("/private/var/db/zk-elsewhere", at("link-to-dir"));
  struct Case {
    std::string name;
    bool expected;
  };
  // The last row passes its length, 4 + 1 + 1 = 6. Without it the string would end at the NUL and
  // become "file", which exists.
  for (const Case& c : std::vector<Case>{{"file", true},
                                         {"dir", true},
                                         {"dangling", true},
                                         {"link-to-dir", true},
                                         {"absent", false},
                                         {"link-to-dir/inner", false},
                                         {"", false},
                                         {std::string("file\0x", 6), false}}) {
    EXPECT_EQ(os::exists(c.name, dir_.get()), c.expected) << c.name;
  }
  // An invalid descriptor yields false instead of an error, even for a name that exists in dir_.
  EXPECT_FALSE(os::exists("file", -1));
  test::removeAll("/private/var/db/zk-elsewhere");
}

// A move never replaces what already has the target name. An update therefore has to move the
// installed bundle aside before the new one can take its place.
TEST_F(FileOperations, MoveIsExclusiveAndLeavesBothEntriesOnFailure) {
  makeDirectory(at("plugins"));
  makeDirectory(at("staging"));
  test::writeFile(at("plugins/ZelKa X.vst3"), "installed");
  test::writeFile(at("staging/ZelKa X.vst3"), "new");
  test::writeFile(at("staging/previous"), "taken");
  UniqueFd plugins(::open(at("plugins").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd staging(::open(at("staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  struct Case {
    std::string name;
    int from;
    int to;
    std::string as;
    std::string error;
  };
  // The helper appends the system's error text, so the expectations are built with strerror from
  // the errno each row should cause.
  const std::string prefix = "atomic plugin move failed: ";
  // The first two rows hit an occupied name, one in each direction. The last two show that both
  // the old and the new name must be a single component: ".." and "../escaped" get EINVAL.
  const std::vector<Case> cases = {
      {"ZelKa X.vst3", plugins.get(), staging.get(), "previous", prefix + std::strerror(EEXIST)},
      {"ZelKa X.vst3", staging.get(), plugins.get(), "ZelKa X.vst3", prefix + std::strerror(EEXIST)},
      {"absent", plugins.get(), staging.get(), "other", prefix + std::strerror(ENOENT)},
      {"..", plugins.get(), staging.get(), "escaped", prefix + std::strerror(EINVAL)},
      {"ZelKa X.vst3", plugins.get(), staging.get(), "../escaped", prefix + std::strerror(EINVAL)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf([&] { os::move(c.name, c.from, c.to, c.as); }), c.error) << c.name << " -> " << c.as;
  }
  // Each file was written with different contents, so reading them back shows that no refused move
  // replaced or swapped an entry.
  EXPECT_EQ(test::readFile(at("plugins/ZelKa X.vst3")), "installed");
  EXPECT_EQ(test::readFile(at("staging/ZelKa X.vst3")), "new");
  EXPECT_EQ(test::readFile(at("staging/previous")), "taken");
  // Taken from staging, "../escaped" would have landed here, directly in work_.
  EXPECT_FALSE(present(at("escaped")));

  // The same source moves once the target name is free, so the earlier refusals were due to the
  // target names.
  ASSERT_EQ(outcomeOf([&] { os::move("ZelKa X.vst3", plugins.get(), staging.get(), "old"); }), "");
  EXPECT_EQ(test::readFile(at("staging/old")), "installed");
  EXPECT_FALSE(present(at("plugins/ZelKa X.vst3")));
}

// Builds a tree of `depth` nested directories named "d" relative to
// descriptors, since its path is far longer than PATH_MAX.
void makeDeepTree(int parent, const std::string& name, int depth) {
  test::check(::mkdirat(parent, name.c_str(), 0755) == 0, "mkdirat " + name);
  UniqueFd current(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth; ++i) {
    test::check(::mkdirat(current.get(), "d", 0755) == 0, "mkdirat d");
    // With a depth of 10000 this puts a file at levels 0, 1000 and so on up to 9000, so the walk
    // meets files as well as directories on its way.
    if (i % 1000 == 0) {
      UniqueFd file(::openat(current.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    // The argument is evaluated before reset runs, so openat still works from the old descriptor.
    // Only the current level stays open, however deep the tree gets.
    current.reset(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    test::check(current.valid(), "openat d");
  }
}

TEST_F(FileOperations, RemoveTreeRemovesEntriesItselfWithoutFollowingLinks) {
  // Stands outside the trees being removed and is the target of several links below. Its file is
  // read after every case to show that no link was followed.
  makeDirectory("/private/var/db/zk-keep/inner");
  test::writeFile("/private/var/db/zk-keep/inner/file", "kept");

  // Fixtures by name: what to build, then removeTree of that name.
  struct Case {
    std::string name;
    // Receives the absolute path to build at, while removeTree gets the bare name and dir_.
    std::function<void(const std::string&)> build;
  };
  const std::vector<Case> cases = {
      {"link-to-dir", [](const std::string& p) { makeLink("/private/var/db/zk-keep", p); }},
      {"dangling", [](const std::string& p) { makeLink("/nowhere", p); }},
      {"file", [](const std::string& p) { test::writeFile(p, "x"); }},
      {"fifo", [](const std::string& p) { test::check(::mkfifo(p.c_str(), 0600) == 0, "mkfifo"); }},
      {"empty-dir", [](const std::string& p) { makeDirectory(p); }},
      {"mixed",
       [](const std::string& p) {
         makeDirectory(p + "/a/b/c");
         makeDirectory(p + "/empty");
         // Directories without permission bits, one empty and one with a file, must go too. The
         // full one gets its mode cleared last, after its file has been written.
         makeDirectory(p + "/locked", 0000);
         test::writeFile(p + "/top", "x");
         test::writeFile(p + "/a/b/file", "x", 0000);
         makeLink("/private/var/db/zk-keep", p + "/a/escape");
         makeLink("/private/var/db/zk-keep/inner/file", p + "/a/b/c/to-file");
         makeLink("missing", p + "/a/dangling");
         test::check(::mkfifo((p + "/a/b/c/fifo").c_str(), 0600) == 0, "mkfifo");
         makeDirectory(p + "/locked-full");
         test::writeFile(p + "/locked-full/x", "x");
         test::check(::chmod((p + "/locked-full").c_str(), 0) == 0, "chmod");
       }},
      {"absent", [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    c.build(at(c.name));
    // The "absent" case builds nothing and still expects no error: removing what is not there
    // counts as done, so a removal can be repeated.
    EXPECT_EQ(outcomeOf([&] { os::removeTree(c.name, dir_.get()); }), "") << c.name;
    EXPECT_FALSE(present(at(c.name))) << c.name;
    EXPECT_EQ(test::readFile("/private/var/db/zk-keep/inner/file"), "kept") << c.name;
  }
  // None of these names a single entry of the directory. "." and ".." would reach work_ itself or
  // its parent, hence the check that work_ survives.
  for (const std::string& name : {std::string("."), std::string(".."), std::string("a/b"), std::string()}) {
    EXPECT_EQ(outcomeOf([&] { os::removeTree(name, dir_.get()); }), "cannot unlink staged item") << name;
  }
  EXPECT_TRUE(present(work_));
  test::removeAll("/private/var/db/zk-keep");
}

// Deeper than the levels the walker keeps open, the way back up goes through
// "..", which must be the very directory the removal came down through: a
// directory moved elsewhere on the same volume has a ".." of the same device
// but another inode, and whatever the walk did there would hit a tree that is
// not the one being removed.
TEST_F(FileOperations, RemoveTreeClimbsBackOnlyIntoTheDirectoryItCameDown) {
  // Four levels more than are held open, so the way up from the bottom has to use "..". A
  // shallower tree would not exercise that path.
  const int depth = static_cast<int>(DirectoryChain::kHeldLevels) + 4;
  std::string bottom = at("tree");
  makeDirectory(bottom);
  // The += lengthens bottom and passes the new path on, so after the loop bottom names the deepest
  // directory.
  for (int i = 0; i < depth; ++i) makeDirectory(bottom += "/d");
  // The same names exist in the tree and in the decoy with different contents. A removal that
  // climbed into the decoy would find matching names there and delete them.
  const std::vector<std::string> siblings{"zk-a", "zk-b", "zk-c", "zk-d", "zk-e"};
  makeDirectory(at("decoy"));
  for (const std::string& name : siblings) {
    test::writeFile(bottom + "/" + name, "tree");
    test::writeFile(at("decoy/" + name), "decoy");
  }
  makeDirectory(bottom + "/x");
  test::writeFile(bottom + "/x/inner", "tree");
  // The callback gets a descriptor and no path, so x is recognized by its file identity, recorded
  // before the walk starts.
  const test::FileId moved = test::idOfPath(bottom + "/x");

  // Just as the walk enters x, x is moved into the decoy directory: x's ".."
  // is now the decoy, on the same volume as the directory it came from.
  const auto moveAway = [&](int directory) {
    if (test::idOf(directory) == moved) {
      test::check(::rename((bottom + "/x").c_str(), at("decoy/x").c_str()) == 0, "rename x");
    }
  };
  // The removal still succeeds: it finishes the tree although x has left it. The checks below show
  // that the decoy keeps its files and x.
  EXPECT_EQ(outcomeOf([&] { os::removeTree("tree", dir_.get(), moveAway); }), "");
  EXPECT_FALSE(present(at("tree")));
  for (const std::string& name : siblings) EXPECT_EQ(test::readFile(at("decoy/" + name)), "decoy") << name;
  EXPECT_TRUE(present(at("decoy/x")));
}

TEST_F(FileOperations, RemoveTreeStopsAtAnEntryThatCannotBeRemoved) {
  makeDirectory(at("tree/sub"));
  test::writeFile(at("tree/sub/pinned"), "x");
  UniqueFd pinned(::open(at("tree/sub/pinned").c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  // The present flags are read first so that setting and clearing the immutable bit leaves the
  // others as they were. The bit makes unlink fail even for root, but needs a file system that
  // supports it.
  ASSERT_EQ(::ioctl(pinned.get(), FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
  flags |= FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(pinned.get(), FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);

  EXPECT_EQ(outcomeOf([&] { os::removeTree("tree", dir_.get()); }), "cannot unlink staged item");
  EXPECT_TRUE(present(at("tree/sub/pinned")));

  // The bit has to go before the test ends, or TearDown could not delete the file either. The
  // second removeTree shows that a removal which stopped halfway can be run again.
  flags &= ~FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(pinned.get(), FS_IOC_SETFLAGS, &flags), 0);
  EXPECT_EQ(outcomeOf([&] { os::removeTree("tree", dir_.get()); }), "");
  EXPECT_FALSE(present(at("tree")));
}

TEST_F(FileOperations, RemoveTreeOfATreeDeeperThanTheDescriptorLimitRemovesItAll) {
  // At two bytes per "/d" the path is about 20000 bytes long, far past PATH_MAX.
  constexpr int kDepth = 10000;
  makeDeepTree(dir_.get(), "deep", kDepth);
  // Far fewer descriptors than levels: a walk that keeps one open per level fails.
  const int rc = test::inChild([&] {
    const rlimit limit{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    os::removeTree("deep", dir_.get());
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(present(at("deep")));
}

}  // namespace
}  // namespace zelkakiv
