// Sealing a staged copy: ownership and modes narrowed, and every way out of the
// copy (links, special files, shared hard links) refused with its message.
#include "helper/staging/seal_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/posix/unique_fd.h"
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

// The refusals are compared with the thrown text in full, so a reworded message in the sealing
// code fails these tests. A missing target and two links naming each other both give this first
// message, although the second one also speaks of cycles.
constexpr const char* kDangling = "input does not exist or contains a cyclic link";
constexpr const char* kEscaping = "staged input contains an escaping or cyclic symlink";
constexpr const char* kSpecial = "staged input contains a special file or shared hard link";

// Any owner other than 0 serves here: an entry that starts with this id and ends as uid 0 shows
// that sealing changed it, while files created by a root test would already look sealed.
constexpr uid_t kNobody = 65534;

// Seals the entry at `path` as the snapshot does: by its name in the directory
// that holds it, opened as a descriptor.
void sealAt(const std::string& path) {
  // For "/tmp/x/Bundle.vst3" the parent is "/tmp/x" and the name "Bundle.vst3". The path must
  // contain a slash and must not end in one, or the name passed on would be empty.
  const std::string parent = path.substr(0, path.rfind('/'));
  const UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A plain runtime_error is not caught by the HelperFailure handlers below, so a broken setup
  // cannot pass for a refusal.
  if (!directory) throw std::runtime_error("cannot open " + parent);
  sealTree(directory.get(), path.substr(path.rfind('/') + 1));
}

// lchown changes a link itself instead of its target, which the link case relies on. A failed
// assertion returns only from this helper; the caller's ASSERT_NO_FATAL_FAILURE is what stops the
// test.
void giveAway(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0); }

void expectSealed(const std::string& path, mode_t perms) {
  const Entry e = inspect(path);
  // Must come first: the Entry of a missing path has uid and gid 0, so the ownership checks would
  // pass for it.
  ASSERT_TRUE(e.exists) << path;
  EXPECT_EQ(e.uid, 0u) << path;
  EXPECT_EQ(e.gid, 0u) << path;
  // perms includes the setuid, setgid and sticky bits, so a leftover 04755 does not match an
  // expected 0755.
  EXPECT_EQ(e.perms, perms) << path;
}

// One row of the table. The name becomes the test name with each character that is not a letter or
// digit turned into '_', so names must still differ after that.
struct SealCase {
  const char* name;
  // Builds the copy at `root` inside `scratch`.
  std::function<void(const std::string& scratch, const std::string& root)> build;
  const char* refusal;  // nullptr: accepted
  // May be empty. It runs after a refusal too, to look at what was already changed by then.
  std::function<void(const std::string& root)> check;
};

const SealCase kCases[] = {
    {"narrows modes and makes everything root's",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0777);
       writeFile(root + "/group-writable", "a", 0664);
       writeFile(root + "/setuid", "b", 0755);
       makeDirectory(root + "/sub", 0777);
       writeFile(root + "/sub/private", "c", 0600);
       makeDirectory(root + "/sub/.hidden", 0700);
       // The empty suffix stands for the root itself, so the top entry is given away along with
       // its contents.
       for (const char* p : {"", "/group-writable", "/setuid", "/sub", "/sub/private", "/sub/.hidden"}) {
         giveAway(root + p);
       }
       ASSERT_EQ(::chmod((root + "/setuid").c_str(), 04755), 0);  // after chown, which clears it
     },
     nullptr,
     [](const std::string& root) {
       expectSealed(root, 0755);
       // Write permission for group and others goes and the rest stays: 0664 becomes 0644 and 0777
       // becomes 0755, while 0600 and 0700 come through unchanged.
       expectSealed(root + "/group-writable", 0644);
       expectSealed(root + "/setuid", 0755);
       expectSealed(root + "/sub", 0755);
       expectSealed(root + "/sub/private", 0600);
       expectSealed(root + "/sub/.hidden", 0700);
     }},
    {"seals a single regular file",
     [](const std::string&, const std::string& root) {
       writeFile(root, "pkg", 0666);
       giveAway(root);
     },
     nullptr, [](const std::string& root) { expectSealed(root, 0644); }},
    {"accepts an empty directory",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0777);
       giveAway(root);
     },
     nullptr, [](const std::string& root) { expectSealed(root, 0755); }},
    {"keeps an internal relative link untouched",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       makeDirectory(root + "/Versions", 0755);
       makeDirectory(root + "/Versions/A", 0775);
       writeFile(root + "/Versions/A/binary", "x", 0775);
       makeLink("Versions/A", root + "/Current");
       // The ".." leaves Versions but not the copy: the target resolves to Versions/A/binary under
       // the root, so climbing alone is no reason to refuse.
       makeLink("../Versions/A/binary", root + "/Versions/latest");
       giveAway(root + "/Current");
       giveAway(root + "/Versions/A/binary");
     },
     nullptr,
     [](const std::string& root) {
       const Entry link = inspect(root + "/Current");
       EXPECT_EQ(link.type, static_cast<mode_t>(S_IFLNK));
       EXPECT_EQ(link.uid, kNobody);  // a link is neither chowned nor descended through
       EXPECT_EQ(test::linkTarget(root + "/Current"), "Versions/A");
       expectSealed(root + "/Versions/A", 0755);
       expectSealed(root + "/Versions/A/binary", 0755);
     }},
    {"refuses an absolute link out of the copy",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       // The target has to exist, because a link that resolves to nothing is refused with the
       // other message.
       makeLink("/usr/bin", root + "/tools");
     },
     kEscaping, nullptr},
    {"refuses a relative link climbing out of the copy",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       makeDirectory(root + "/Contents", 0755);
       // From Contents the first ".." reaches the root and the second the scratch directory, one
       // level outside the copy.
       makeLink("../..", root + "/Contents/up");
     },
     kEscaping, nullptr},
    {"refuses a link to the copy's root",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       makeDirectory(root + "/Contents", 0755);
       // The root itself does not count as inside the copy, even though the link leads nowhere
       // beyond it.
       makeLink(root, root + "/Contents/root");
     },
     kEscaping, nullptr},
    {"refuses a link to the directory it is in at the top",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       // "." resolves to the root here, so this is the previous case reached by a relative target.
       makeLink(".", root + "/here");
     },
     kEscaping, nullptr},
    {"refuses a staged item that is itself a link",
     [](const std::string& scratch, const std::string& root) {
       makeDirectory(scratch + "/real", 0755);
       makeLink(scratch + "/real", root);
     },
     kEscaping, nullptr},
    {"refuses a dangling link",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       makeLink("missing", root + "/gone");
     },
     kDangling, nullptr},
    {"refuses two links pointing at each other",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       makeLink("b", root + "/a");
       makeLink("a", root + "/b");
     },
     kDangling, nullptr},
    {"refuses a file with a second hard link",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       writeFile(root + "/file", "x", 0644);
       // Both names lie inside the copy, and the link count of 2 is still enough for a refusal.
       ASSERT_EQ(::link((root + "/file").c_str(), (root + "/alias").c_str()), 0);
     },
     kSpecial, nullptr},
    {"refuses a named pipe after sealing the directories above it",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0777);
       makeDirectory(root + "/Contents", 0777);
       // The pipe sits two levels down, so the check can show that both directories above it were
       // sealed before it was met; a refusal does not undo that work.
       ASSERT_EQ(::mkfifo((root + "/Contents/pipe").c_str(), 0644), 0);
       giveAway(root);
     },
     kSpecial,
     [](const std::string& root) {
       expectSealed(root, 0755);
       expectSealed(root + "/Contents", 0755);
     }},
    {"refuses a socket",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       // mknod makes the socket's directory entry without a process having to bind and hold it.
       ASSERT_EQ(::mknod((root + "/socket").c_str(), S_IFSOCK | 0644, 0), 0);
     },
     kSpecial, nullptr},
    {"refuses a device",
     [](const std::string&, const std::string& root) {
       makeDirectory(root, 0755);
       ASSERT_EQ(::mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
     },
     kSpecial, nullptr},
};

class SealTree : public ::testing::TestWithParam<SealCase> {};

TEST_P(SealTree, SealsOrRefuses) {
  ASSERT_SANDBOX();
  const SealCase& c = GetParam();
  test::ScratchDirectory scratch;
  // Only a path so far: the row's build decides whether a directory, a file or a link appears
  // there.
  const std::string root = scratch / "Bundle.vst3";
  // An assertion that fails inside build merely returns from the lambda; without this wrapper the
  // test would go on to seal a half-built copy.
  ASSERT_NO_FATAL_FAILURE(c.build(scratch.path(), root));
  if (c.refusal == nullptr) {
    ASSERT_NO_THROW(sealAt(root));
  } else {
    try {
      sealAt(root);
      // FAIL returns from the test, so check does not run on a copy that was wrongly accepted.
      FAIL() << "accepted";
    } catch (const HelperFailure& failure) {
      // The std::string makes this a comparison of text; two const char pointers would be compared
      // by address.
      EXPECT_EQ(std::string(failure.what()), c.refusal);
      EXPECT_FALSE(failure.isMissingDirectory());
    }
  }
  if (c.check) c.check(root);
}

INSTANTIATE_TEST_SUITE_P(Cases, SealTree, ::testing::ValuesIn(kCases), test::CaseName());

TEST(SealTreeLimits, MissingEntryCannotBeStatted) {
  ASSERT_SANDBOX();
  test::ScratchDirectory scratch;
  try {
    // The scratch directory opens normally, so the failure comes from looking up the name inside
    // it.
    sealAt(scratch / "absent");
    FAIL() << "accepted";
  } catch (const HelperFailure& failure) {
    EXPECT_EQ(std::string(failure.what()), "cannot stat staged input");
  }
}

// A tree deeper than PATH_MAX and than the descriptor limit allows at one
// descriptor per level is sealed all the way down, without leaking any.
TEST(SealTreeLimits, DeepTreeWithFewDescriptors) {
  ASSERT_SANDBOX();
  test::ScratchDirectory scratch;
  const std::string root = scratch / "Deep.vst3";
  const std::string segment(40, 'd');
  // 200 levels of 41 bytes each, slash included, add 8,200 bytes to the path, and 200 levels are
  // far more than the 64 descriptors allowed below.
  constexpr int kDepth = 200;
  makeDirectory(root, 0777);
  const std::string bottom = test::makeChain(root, kDepth, segment);
  ASSERT_GT(bottom.size(), 4096u);
  const int before = test::openDescriptorCount();
  {
    test::DescriptorLimit limit(64);
    ASSERT_NO_THROW(sealAt(root));
  }
  EXPECT_EQ(test::openDescriptorCount(), before);
  // Walks 199 segments and then inspects the 200th as the leaf, which is the innermost directory.
  const Entry deepest = test::inspectDeep(root, kDepth - 1, segment, segment);
  EXPECT_TRUE(deepest.exists);
  EXPECT_EQ(deepest.uid, 0u);
  EXPECT_EQ(deepest.perms, 0755u);
}

// Memory must not grow with the square of the depth: a path kept for every
// open level of a tree a few thousand levels deep would hold hundreds of
// megabytes at once in the root helper. Each tree is sealed in a child process
// whose peak resident growth is reported back; doubling the depth may about
// double it (freed memory a sanitizer holds back grows linearly too), not
// quadruple it.
long sealingGrowthKiB(const std::string& root) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // ru_maxrss is a high-water mark that does not fall again, so a second tree measured in the
    // same process could hide behind the peak of the first.
    struct rusage before {};
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &before);
    // Stays -1 if sealing throws, which the parent reports as a failure.
    long growth = -1;
    try {
      sealAt(root);
      ::getrusage(RUSAGE_SELF, &after);
      growth = after.ru_maxrss - before.ru_maxrss;
    } catch (...) {
    }
    const ssize_t ignored = ::write(report[1], &growth, sizeof growth);
    (void)ignored;
    // Leaves without unwinding into the test, whose ScratchDirectory destructor would otherwise
    // delete the tree from the child as well.
    _exit(0);
  }
  ::close(report[1]);
  long growth = -1;
  // The parent has closed its own write end, so a child that dies early gives end of file here
  // instead of a read that blocks forever.
  if (child < 0 || ::read(report[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(report[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return growth;
}

TEST(SealTreeLimits, DeepTreeMemoryGrowsLinearlyWithDepth) {
  ASSERT_SANDBOX();
  test::ScratchDirectory scratch;
  const std::string segment(40, 'd');
  constexpr int kDepth = 1500;  // the deeper tree: about 180 MiB if every level kept its path
  long growth[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string root = scratch / ("Deep" + std::to_string(i) + ".vst3");
    makeDirectory(root, 0777);
    // Depths 1,500 and 3,000, each in a tree of its own.
    test::makeChain(root, kDepth * (i + 1), segment);
    growth[i] = sealingGrowthKiB(root);
    ASSERT_GE(growth[i], 0) << "sealing failed";
    EXPECT_EQ(test::inspectDeep(root, kDepth * (i + 1) - 1, segment, segment).perms, 0755u);
  }
  // The factor 3 lies between the 2 of linear growth and the 4 of quadratic growth. The 1,024 KiB
  // floor keeps a tiny first figure from deciding the result: with 0 KiB measured first, the
  // second may still be anything below 3,072.
  EXPECT_LT(growth[1], 3 * std::max(growth[0], 1024L))
      << growth[0] << " KiB at depth " << kDepth << ", " << growth[1] << " KiB at twice that";
}

}  // namespace
}  // namespace zelkakiv
