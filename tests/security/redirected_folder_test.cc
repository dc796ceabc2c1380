// A plug-in folder, or a directory above it, that is a symbolic link is
// followed only when the link, every directory passed and the whole way to its
// target are protected for administrator installation; otherwise the user is
// told in a sentence what to fix. Fixtures are real links into the second
// volume /Volumes/External.
#include "helper/security/redirected_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helper/security/trusted_directory.h"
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
using test::present;

constexpr const char* kPlugIns = "/Library/Audio/Plug-Ins";
constexpr const char* kVst3 = "/Library/Audio/Plug-Ins/VST3";
constexpr const char* kExt = "/Volumes/External/zk";

std::string needsWriteAccess(const std::string& path) {
  return "The linked plug-in folder at " + path +
         " needs write access for your account. Update its permissions in Finder, then retry in Kiv.";
}
std::string unavailable(const std::string& prefix) {
  return "The linked plug-in folder at " + prefix +
         " is unavailable. Reconnect its drive or restore its folder, then retry in Kiv.";
}
std::string blocking(const std::string& prefix) {
  return "A file is blocking the plug-in folder at " + prefix +
         ". Move that file in Finder, then retry in Kiv. Kiv has preserved it.";
}
std::string ext(const std::string& rest) { return std::string(kExt) + rest; }

class RedirectedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    clean();
  }
  void TearDown() override { clean(); }
  static void clean() {
    ::chmod("/Library", 0755);
    test::removeAll("/Library/Audio");
    test::removeAll("/Library/Application Support");
    test::removeAll(kExt);
  }
};

// One fixture, the call it makes, and what must come of it: either a
// refusal text, or a descriptor of `opens` (a path resolved after the call).
struct Case {
  const char* label;
  std::function<void()> build;
  bool create;
  std::string error;
  std::string opens;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::removeAll("/Library/Audio");
    test::removeAll(kExt);
    makeDirectory(kExt);
    c.build();
    UniqueFd fd;
    EXPECT_EQ(outcomeOf([&] { fd = os::openPluginDirectory(kVst3, c.create); }), c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(fd.valid());
      struct stat st {};
      ASSERT_EQ(::stat(c.opens.c_str(), &st), 0) << c.opens;
      EXPECT_EQ(idOf(fd.get()), (test::FileId{st.st_dev, st.st_ino})) << c.opens;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_FALSE(fd.valid());
    }
  }
}

TEST_F(RedirectedFolder, RealDirectoriesBehaveLikeThePlainWalkExceptForABlockingFile) {
  runCases({
      {"present", [] { makeDirectory(kVst3); }, false, "", kVst3},
      {"missing, created", [] { makeDirectory("/Library/Audio"); }, true, "", kVst3},
      {"missing", [] { makeDirectory("/Library/Audio"); }, false, kMissing, ""},
      {"owned by a user, no link: ownership does not matter",
       [] {
         makeDirectory(kPlugIns, 0777, 501);
         makeDirectory(kVst3);
       },
       false, "", kVst3},
      {"regular file as the folder",
       [] {
         makeDirectory(kPlugIns);
         test::writeFile(kVst3, "keep me");
       },
       true, blocking(kVst3), ""},
      {"regular file above the folder",
       [] {
         makeDirectory("/Library/Audio");
         test::writeFile(kPlugIns, "keep me");
       },
       true, blocking(kPlugIns), ""},
  });
  // The blocking file of the last case is still there, untouched.
  EXPECT_EQ(test::readFile(kPlugIns), "keep me");
}

TEST_F(RedirectedFolder, ProtectedLinkToAnotherVolumeIsFollowed) {
  runCases({
      {"folder is a root link to a protected folder",
       [] {
         makeDirectory(kPlugIns);
         makeDirectory(ext("/VST3"));
         makeLink(ext("/VST3"), kVst3);
       },
       false, "", ext("/VST3")},
      {"parent is a link; missing folder without create",
       [] {
         makeDirectory("/Library/Audio");
         makeDirectory(ext("/Plug-Ins"));
         makeLink(ext("/Plug-Ins"), kPlugIns);
       },
       false, kMissing, ""},
      {"relative link text resolved against the link's directory",
       [] {
         makeDirectory(kPlugIns);
         makeDirectory(ext("/VST3"));
         makeLink("../../../Volumes/External/zk/VST3", kVst3);
       },
       false, "", ext("/VST3")},
      {"relative link below another link resolves against the real location",
       [] {
         makeDirectory("/Library");
         makeDirectory(ext("/Audio/Plug-Ins"));
         makeDirectory(ext("/Store/VST3"));
         makeLink(ext("/Audio"), "/Library/Audio");
         makeLink("../../Store/VST3", ext("/Audio/Plug-Ins/VST3"));
       },
       false, "", ext("/Store/VST3")},
      // Last, so its result can be inspected below.
      {"parent is a link; the missing folder is created on the other volume",
       [] {
         makeDirectory("/Library/Audio");
         makeDirectory(ext("/Plug-Ins"));
         makeLink(ext("/Plug-Ins"), kPlugIns);
       },
       true, "", ext("/Plug-Ins/VST3")},
  });
  EXPECT_EQ(test::permsOf(ext("/Plug-Ins/VST3")), 0755u);
  EXPECT_FALSE(present(kVst3 + std::string("/VST3")));
}

TEST_F(RedirectedFolder, EachRefusalNamesTheFolderToFix) {
  const auto linkedFolder = [](const std::function<void()>& spoilTarget) {
    return [spoilTarget] {
      makeDirectory(kPlugIns);
      makeDirectory(ext("/Drive/VST3"));
      makeLink(ext("/Drive/VST3"), kVst3);
      spoilTarget();
    };
  };
  runCases({
      {"link owned by a user",
       [] {
         makeDirectory(kPlugIns);
         makeDirectory(ext("/VST3"));
         makeLink(ext("/VST3"), kVst3, 501);
       },
       true, needsWriteAccess(kVst3), ""},
      {"walked directory writable by others",
       [] {
         makeDirectory(kPlugIns, 0777);
         makeDirectory(ext("/VST3"));
         makeLink(ext("/VST3"), kVst3);
       },
       true, needsWriteAccess(kVst3), ""},
      {"walked directory writable by its group",
       [] {
         makeDirectory(kPlugIns, 0775);
         makeDirectory(ext("/VST3"));
         makeLink(ext("/VST3"), kVst3);
       },
       true, needsWriteAccess(kVst3), ""},
      {"walked directory owned by a user",
       [] {
         makeDirectory("/Library/Audio", 0755, 501);
         makeDirectory(kPlugIns);
         makeDirectory(ext("/VST3"));
         makeLink(ext("/VST3"), kVst3);
       },
       true, needsWriteAccess(kVst3), ""},
      {"dangling link (drive not mounted)",
       [] {
         makeDirectory(kPlugIns);
         makeLink("/Volumes/Offline/VST3", kVst3);
       },
       true, unavailable(kVst3), ""},
      {"link loop",
       [] {
         makeDirectory(kPlugIns);
         makeLink(kVst3, kVst3);
       },
       true, unavailable(kVst3), ""},
      {"dangling link above the folder",
       [] {
         makeDirectory("/Library/Audio");
         makeLink(ext("/gone"), kPlugIns);
       },
       true, unavailable(kPlugIns), ""},
      {"target 0777", linkedFolder([] { ::chmod(ext("/Drive/VST3").c_str(), 0777); }), true,
       notProtected(ext("/Drive/VST3")), ""},
      {"target 0775", linkedFolder([] { ::chmod(ext("/Drive/VST3").c_str(), 0775); }), true,
       notProtected(ext("/Drive/VST3")), ""},
      {"target 1777", linkedFolder([] { ::chmod(ext("/Drive/VST3").c_str(), 01777); }), true,
       notProtected(ext("/Drive/VST3")), ""},
      {"directory above the target owned by a user", linkedFolder([] { ::chown(ext("/Drive").c_str(), 501, 501); }),
       true, notProtected(ext("/Drive/VST3")), ""},
      {"target with an access list",
       linkedFolder([] { test::setAccessAcl(ext("/Drive"), "u::rwx,g::r-x,o::r-x,u:501:r-x,m::r-x"); }), true,
       customRules(ext("/Drive")), ""},
      {"walked directory with an access list",
       linkedFolder([] { test::setAccessAcl("/Library/Audio", "u::rwx,g::r-x,o::r-x,u:501:r-x,m::r-x"); }), true,
       customRules("/Library/Audio"), ""},
      {"link whose target passes through another link",
       [] {
         makeDirectory(kPlugIns);
         makeDirectory(ext("/Real/VST3"));
         makeLink(ext("/Real"), ext("/Alias"));
         makeLink(ext("/Alias/VST3"), kVst3);
       },
       true, "directory component Alias is missing or contains a symlink (" + std::to_string(ENOTDIR) + ")", ""},
  });
  EXPECT_FALSE(present(ext("/Drive/VST3/VST3")));
}

TEST_F(RedirectedFolder, TwoLinksOnOnePathAreCheckedInWalkOrder) {
  // /Library/Audio -> first, and inside it Plug-Ins/VST3 -> second.
  const auto twoLinks = [](mode_t first, mode_t second) {
    return [first, second] {
      makeDirectory("/Library");
      makeDirectory(ext("/first/Plug-Ins"));
      makeDirectory(ext("/second"));
      makeLink(ext("/first"), "/Library/Audio");
      makeLink(ext("/second"), ext("/first/Plug-Ins/VST3"));
      ::chmod(ext("/first").c_str(), first);
      ::chmod(ext("/second").c_str(), second);
    };
  };
  runCases({
      {"both protected", twoLinks(0755, 0755), false, "", ext("/second")},
      {"both unprotected: the first is named", twoLinks(0777, 0777), false, notProtected(ext("/first")), ""},
      {"only the second unprotected", twoLinks(0755, 0775), false, notProtected(ext("/second")), ""},
  });
}

// In create mode a restricted plug-in ancestor (root's, 0700) is widened to
// 0755 when the folder finally opened lies below it, as openDirectory widens
// the ones it walks through; never one that a link only passed by.
TEST_F(RedirectedFolder, CreatingWidensTheRestrictedAncestorsAboveTheFolderOpened) {
  struct Widening {
    const char* label;
    std::function<void()> build;
    bool create;
    mode_t expected;  // of /Library/Audio/Plug-Ins afterwards
  };
  const auto restricted = [](const std::function<void()>& build) {
    return [build] {
      build();
      ASSERT_EQ(::chmod(kPlugIns, 0700), 0);
    };
  };
  for (const Widening& c : std::vector<Widening>{
           {"no link", restricted([] { makeDirectory(kVst3); }), true, 0755},
           {"no link, not creating", restricted([] { makeDirectory(kVst3); }), false, 0700},
           {"a link to a folder below it", restricted([] {
              makeDirectory("/Library/Audio/Plug-Ins/Components");
              makeLink("/Library/Audio/Plug-Ins/Components", kVst3);
            }),
            true, 0755},
           {"a link to another volume", restricted([] {
              makeDirectory(kPlugIns);
              makeDirectory(ext("/VST3"));
              makeLink(ext("/VST3"), kVst3);
            }),
            true, 0700},
       }) {
    SCOPED_TRACE(c.label);
    clean();
    makeDirectory(kExt);
    c.build();
    EXPECT_EQ(outcomeOf([&] { (void)os::openPluginDirectory(kVst3, c.create); }), "");
    EXPECT_EQ(test::permsOf(kPlugIns), c.expected);
  }
}

TEST_F(RedirectedFolder, PathsThatCannotBeHandedToTheSystemAreRefused) {
  makeDirectory(kVst3);
  std::string tooLong = kVst3;
  while (tooLong.size() <= PATH_MAX) tooLong += "/a";
  for (const std::string& path : {std::string(kVst3) + '\0' + "/../../../../Volumes/External/zk", tooLong}) {
    EXPECT_EQ(outcomeOf([&] { os::openRedirectedPluginDirectory(path, true); }), "invalid directory path");
  }
  EXPECT_FALSE(present(kVst3 + std::string("/a")));
}

TEST_F(RedirectedFolder, AFolderThatCannotBeInspectedIsNamed) {
  makeDirectory(kVst3);
  ::chmod("/Library/Audio", 0700);
  // Root can always look; another account meets a folder it may not search.
  const int rc = test::runAs([] {
    const std::string got = outcomeOf([] { os::openRedirectedPluginDirectory(kVst3, false); });
    return got == "Cannot inspect plug-in folder /Library/Audio/Plug-Ins." ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// Opens the plug-in folder `rounds` times while another thread keeps
// exchanging `a` and `b`: every opening is refused or yields `intended`, never
// `outside` nor any other folder, and the exchange did happen. Answers how
// many were opened.
int openWhileExchanging(const std::string& a, const std::string& b, bool create, const test::FileId& intended,
                        const test::FileId& outside, int rounds) {
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread attacker([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int opened = 0, refused = 0, escaped = 0, foreign = 0;
  for (int i = 0; i < rounds; ++i) {
    UniqueFd fd;
    const std::string error = outcomeOf([&] { fd = os::openPluginDirectory(kVst3, create); });
    if (!error.empty()) {
      ++refused;
      continue;
    }
    ++opened;
    const test::FileId got = idOf(fd.get());
    if (got == outside)
      ++escaped;
    else if (!(got == intended))
      ++foreign;
  }
  stop = true;
  attacker.join();
  EXPECT_EQ(escaped, 0);
  EXPECT_EQ(foreign, 0);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(opened + refused, rounds);
  return opened;
}

// While one thread opens the folder, another keeps exchanging a component
// with a link to a folder outside. Whatever interleaving happens, the
// descriptor returned is always the intended folder, never the outside one.
TEST_F(RedirectedFolder, SwappingAComponentForALinkNeverYieldsAFolderOutside) {
  struct Race {
    const char* label;
    const char* swapped;  // the component exchanged with a link
    const char* outside;  // where the link points
    uid_t linkOwner;
    mode_t outsideMode;
  };
  for (const Race& r : std::vector<Race>{
           {"folder, user-owned link", kVst3, "/Volumes/External/zk/out/VST3", 65534, 0755},
           {"parent, user-owned link", kPlugIns, "/Volumes/External/zk/out", 65534, 0755},
           {"parent, root link to an unprotected folder", kPlugIns, "/Volumes/External/zk/out", 0, 0777},
           {"grandparent, root link to an unprotected folder", "/Library/Audio", "/Volumes/External/zk/out-audio", 0,
            0777},
       }) {
    SCOPED_TRACE(r.label);
    clean();
    makeDirectory(kVst3);
    makeDirectory("/Volumes/External/zk/out/VST3");
    makeDirectory("/Volumes/External/zk/out-audio/Plug-Ins/VST3");
    ::chmod(r.outside, r.outsideMode);
    const std::string decoy = std::string(r.swapped) + ".swap";
    makeLink(r.outside, decoy, r.linkOwner);
    const test::FileId intended = idOfPath(kVst3);
    const test::FileId outside =
        idOfPath(std::string(r.outside) + (r.swapped == std::string(kVst3)      ? ""
                                           : r.swapped == std::string(kPlugIns) ? "/VST3"
                                                                                : "/Plug-Ins/VST3"));

    const int opened = openWhileExchanging(r.swapped, decoy, true, intended, outside, 3000);
    // The tree is intact afterwards: put the real component back if it ended swapped.
    struct stat st {};
    ASSERT_EQ(::lstat(r.swapped, &st), 0);
    if (S_ISLNK(st.st_mode)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, r.swapped, AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_EQ(idOfPath(kVst3), intended);
    RecordProperty(std::string(r.label) + ": opened", opened);
  }
}

// What is judged is what is returned: while the folder is opened, another
// thread keeps exchanging the protected target (or the protected link itself)
// with an unprotected folder (or a root link leading to one). Whatever
// interleaving happens, the descriptor returned is the protected folder, never
// the unprotected one, and never a folder judged under another name.
TEST_F(RedirectedFolder, ATargetExchangedWhileItIsOpenedNeverYieldsTheUnprotectedFolder) {
  struct Race {
    const char* label;
    std::string exchanged;  // exchanged with `with`, over and over
    std::string with;
  };
  for (const Race& r : std::vector<Race>{
           {"the target directory", ext("/Good"), ext("/Bad")},
           {"the link", kVst3, std::string(kVst3) + ".swap"},
       }) {
    SCOPED_TRACE(r.label);
    clean();
    makeDirectory(kPlugIns);
    makeDirectory(ext("/Good"));
    makeDirectory(ext("/Bad"), 0777);
    makeLink(ext("/Good"), kVst3);
    makeLink(ext("/Bad"), std::string(kVst3) + ".swap");
    const test::FileId good = idOfPath(ext("/Good"));
    const test::FileId bad = idOfPath(ext("/Bad"));

    const int opened = openWhileExchanging(r.exchanged, r.with, false, good, bad, 2000);
    RecordProperty(std::string(r.label) + ": opened", opened);
  }
}

}  // namespace
}  // namespace zelkakiv
