// The staging copy: a faithful tree of directories, files and links, no link in
// the source ever followed, special files never opened, no destination replaced.
#include "helper/staging/tree_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "tests/staging/staging_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

using test::Entry;
using test::inspect;
using test::linkTarget;
using test::makeDirectory;
using test::makeLink;
using test::readFile;
using test::writeFile;

UniqueFd openDir(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

std::string bigContent() {
  std::string s(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

void expectEntry(const std::string& path, mode_t type, mode_t perms) {
  const Entry e = inspect(path);
  ASSERT_TRUE(e.exists) << path;
  EXPECT_EQ(e.type, type) << path;
  if (type != S_IFLNK) {
    EXPECT_EQ(e.perms, perms) << path;
  }
}

// Copies `source` into a fresh destination directory as "Copy.vst3".
class Copy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_SANDBOX(); }
  test::ScratchDirectory input_;
  test::ScratchDirectory staging_{"/private/var/db"};
  std::string dest(const std::string& rest = "") const { return staging_ / ("Copy.vst3" + rest); }
  void copy(const std::string& source) {
    UniqueFd dir = openDir(staging_.path());
    copyTree(source, dir.get(), "Copy.vst3");
  }
};

TEST_F(Copy, ReproducesTreeContentsModesAndLinks) {
  const std::string src = input_ / "Bundle.vst3";
  makeDirectory(src, 0750);
  makeDirectory(src + "/Contents", 0777);
  makeDirectory(src + "/Contents/Empty", 0700);
  writeFile(src + "/Contents/plain", "plain text", 0640);
  writeFile(src + "/Contents/.hidden", "", 0600);
  writeFile(src + "/Contents/tool", "#!/bin/sh\n", 0755);
  writeFile(src + "/Contents/setuid", "s", 0755);
  ASSERT_EQ(::chmod((src + "/Contents/setuid").c_str(), 04755), 0);
  writeFile(src + "/Contents/big", bigContent(), 0644);
  makeLink("plain", src + "/Contents/relative");
  makeLink("/etc/passwd", src + "/Contents/absolute");
  makeLink("/private/tmp", src + "/Contents/directoryLink");
  makeLink("nowhere", src + "/Contents/dangling");
  ASSERT_EQ(::mkfifo((src + "/Contents/pipe").c_str(), 0644), 0);

  ASSERT_NO_THROW(copy(src));

  expectEntry(dest(), S_IFDIR, 0750);
  expectEntry(dest("/Contents"), S_IFDIR, 0777);
  expectEntry(dest("/Contents/Empty"), S_IFDIR, 0700);
  expectEntry(dest("/Contents/plain"), S_IFREG, 0640);
  expectEntry(dest("/Contents/.hidden"), S_IFREG, 0600);
  expectEntry(dest("/Contents/tool"), S_IFREG, 0755);
  expectEntry(dest("/Contents/setuid"), S_IFREG, 0755);  // set-ID bits never travel
  expectEntry(dest("/Contents/pipe"), S_IFIFO, 0644);
  EXPECT_EQ(readFile(dest("/Contents/plain")), "plain text");
  EXPECT_EQ(readFile(dest("/Contents/tool")), "#!/bin/sh\n");
  EXPECT_TRUE(readFile(dest("/Contents/big")) == bigContent());
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{{"relative", "plain"},
                                                                                     {"absolute", "/etc/passwd"},
                                                                                     {"directoryLink", "/private/tmp"},
                                                                                     {"dangling", "nowhere"}}) {
    expectEntry(dest("/Contents/" + name), S_IFLNK, 0);
    EXPECT_EQ(linkTarget(dest("/Contents/" + name)), target) << name;
  }
}

TEST_F(Copy, CopiesFromAnotherVolume) {
  test::ScratchDirectory external("/Volumes/External");
  const std::string src = external / "Bundle.vst3";
  makeDirectory(src, 0755);
  writeFile(src + "/big", bigContent(), 0644);
  ASSERT_NO_THROW(copy(src));
  EXPECT_TRUE(readFile(dest("/big")) == bigContent());
}

TEST_F(Copy, DevicesBecomeInertPipes) {
  const std::string src = input_ / "Bundle.vst3";
  makeDirectory(src, 0755);
  ASSERT_EQ(::mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::chmod((src + "/null").c_str(), 0666), 0);
  ASSERT_EQ(::mknod((src + "/socket").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_NO_THROW(copy(src));
  expectEntry(dest("/null"), S_IFIFO, 0666);
  expectEntry(dest("/socket"), S_IFSOCK, 0600);
}

TEST_F(Copy, TopLevelLinkIsCopiedAsALink) {
  makeDirectory(input_ / "real", 0755);
  writeFile(input_ / "real/file", "x");
  makeLink(input_ / "real", input_ / "Bundle.vst3");
  ASSERT_NO_THROW(copy(input_ / "Bundle.vst3"));
  // Kept as the link it is, never followed; sealing then refuses it.
  EXPECT_EQ(inspect(dest()).type, static_cast<mode_t>(S_IFLNK));
  EXPECT_EQ(linkTarget(dest()), input_ / "real");
}

struct Refusal {
  const char* name;
  // Prepares the input and the staging directory; returns the source path.
  std::string (*prepare)(const std::string& input, const std::string& staging);
  const char* as;
  std::vector<int> errors;  // any of these
};

const Refusal kRefusals[] = {
    {"a link on the way to the source",
     [](const std::string& input, const std::string&) {
       makeDirectory(input + "/real", 0755);
       makeDirectory(input + "/real/Bundle.vst3", 0755);
       makeLink("real", input + "/via");
       return input + "/via/Bundle.vst3";
     },
     "Copy.vst3",
     {ELOOP, ENOTDIR}},
    {"an existing directory at the destination",
     [](const std::string& input, const std::string& staging) {
       makeDirectory(input + "/Bundle.vst3", 0755);
       makeDirectory(staging + "/Copy.vst3", 0700);
       writeFile(staging + "/Copy.vst3/keep", "keep");
       return input + "/Bundle.vst3";
     },
     "Copy.vst3",
     {EEXIST}},
    {"an existing file at the destination",
     [](const std::string& input, const std::string& staging) {
       writeFile(input + "/package.pkg", "new");
       writeFile(staging + "/Copy.vst3", "keep");
       return input + "/package.pkg";
     },
     "Copy.vst3",
     {EEXIST}},
    {"a dangling link at the destination",
     [](const std::string& input, const std::string& staging) {
       writeFile(input + "/package.pkg", "new");
       makeLink(staging + "/elsewhere", staging + "/Copy.vst3");
       return input + "/package.pkg";
     },
     "Copy.vst3",
     {EEXIST}},
    {"a missing source",
     [](const std::string& input, const std::string&) { return input + "/absent"; },
     "Copy.vst3",
     {ENOENT}},
    {"a relative source",
     [](const std::string&, const std::string&) { return std::string("private/tmp"); },
     "Copy.vst3",
     {EINVAL}},
    {"a destination name with a slash",
     [](const std::string& input, const std::string&) {
       writeFile(input + "/f", "x");
       return input + "/f";
     },
     "a/b",
     {EINVAL}},
    {"a destination name of dot-dot",
     [](const std::string& input, const std::string&) {
       writeFile(input + "/f", "x");
       return input + "/f";
     },
     "..",
     {EINVAL}},
};

class CopyRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CopyRefusal, FailsWithThePlatformErrorAndReplacesNothing) {
  ASSERT_SANDBOX();
  test::ScratchDirectory input;
  test::ScratchDirectory staging("/private/var/db");
  const Refusal& r = GetParam();
  const std::string source = r.prepare(input.path(), staging.path());
  const Entry before = inspect(staging / "Copy.vst3");
  UniqueFd dir = openDir(staging.path());
  try {
    copyTree(source, dir.get(), r.as);
    FAIL() << "copied";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), e.code().value()), r.errors.end()) << e.what();
  }
  const Entry after = inspect(staging / "Copy.vst3");
  EXPECT_EQ(after.exists, before.exists);
  EXPECT_EQ(after.type, before.type);
  if (before.type == S_IFDIR) {
    EXPECT_EQ(readFile(staging / "Copy.vst3/keep"), "keep");
  }
  if (before.type == S_IFREG) {
    EXPECT_EQ(readFile(staging / "Copy.vst3"), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyRefusal, ::testing::ValuesIn(kRefusals), test::CaseName());

// Deeper than PATH_MAX, and deeper than the descriptor limit would allow at
// two descriptors per level: copied whole, nothing leaked.
// A name examined as a regular file and opened a moment later may have become
// a FIFO in between. The open cannot hang (O_NONBLOCK), and what was opened is
// examined again: the copy never goes on with anything but the regular file it
// saw. A second thread swaps the two names until that moment is hit.
TEST_F(Copy, ANameSwappedForAFifoBetweenLookAndOpenIsRefused) {
  const std::string src = input_ / "Bundle.vst3";
  makeDirectory(src, 0755);
  writeFile(src + "/file", "regular", 0644);
  const std::string fifo = input_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, (src + "/file").c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
  });
  const std::string changed = std::string("copy source changed while copying: ") + std::strerror(ESTALE);
  UniqueFd dir = openDir(staging_.path());
  int refused = 0;
  std::vector<std::string> otherFailures;
  for (int i = 0; i < 20000 && refused == 0; ++i) {
    try {
      copyTree(src, dir.get(), "Copy-" + std::to_string(i));
    } catch (const std::system_error& e) {
      if (e.what() == changed) {
        ++refused;
      } else {
        otherFailures.push_back(e.what());
      }
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(refused, 0) << "a FIFO opened in place of the file examined was never refused";
  EXPECT_TRUE(otherFailures.empty()) << otherFailures.front();
}

TEST_F(Copy, DeepTreeWithFewDescriptors) {
  const std::string src = input_ / "Deep.vst3";
  const std::string segment(40, 'd');
  constexpr int kDepth = 200;
  makeDirectory(src, 0755);
  test::makeChain(src, kDepth, segment);
  const int before = test::openDescriptorCount();
  {
    test::DescriptorLimit limit(64);
    ASSERT_NO_THROW(copy(src));
  }
  EXPECT_EQ(test::openDescriptorCount(), before);
  const Entry deepest = test::inspectDeep(dest(), kDepth - 1, segment, segment);
  EXPECT_TRUE(deepest.exists);
  EXPECT_EQ(deepest.type, static_cast<mode_t>(S_IFDIR));
  EXPECT_EQ(deepest.perms, 0777u);
}

// A sparse input costs the staging volume only the data it really holds: the
// copy has the same length and content, and its holes stay holes.
TEST_F(Copy, HolesStayHoles) {
  constexpr off_t kSize = 1ll << 30;
  const std::string src = input_ / "Sparse.vst3";
  makeDirectory(src, 0755);
  {
    UniqueFd file(::open((src + "/sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file.get(), kSize), 0);
    for (const off_t at : {off_t{0}, kSize / 2 + 3, kSize - 4}) {
      ASSERT_EQ(::pwrite(file.get(), "data", 4, at), 4);
    }
  }
  ASSERT_NO_THROW(copy(src));
  struct stat st {};
  ASSERT_EQ(::stat(dest("/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "holes were filled in";
  UniqueFd copied(::open(dest("/sparse").c_str(), O_RDONLY | O_CLOEXEC));
  for (const off_t at : {off_t{0}, off_t{4096}, kSize / 2 + 3, kSize - 4}) {
    char bytes[4] = {'?', '?', '?', '?'};
    ASSERT_EQ(::pread(copied.get(), bytes, 4, at), 4);
    EXPECT_EQ(std::string(bytes, 4), at == 4096 ? std::string(4, '\0') : "data") << at;
  }
}

// Every name of a hard-linked file becomes a copy of its own, so the copy can
// take many times the input's space; measured before anything is copied, an
// input that would cut into the staging volume's reserve is refused and the
// destination is left as it was.
TEST(CopySpace, AnInputThatDoesNotFitIsRefusedBeforeAnythingIsCopied) {
  ASSERT_SANDBOX();
  const test::TmpfsVolume volume("/Volumes/zk-small", 32ull << 20);
  test::ScratchDirectory input;
  struct Case {
    const char* name;
    int names;  // of one 4 MiB file
    bool fits;
  };
  const Case cases[] = {
      {"one name", 1, true},
      {"ten names", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = input / (std::string(c.name) + ".vst3");
    makeDirectory(src, 0755);
    test::writeIncompressible(src + "/data0", 4u << 20);
    for (int i = 1; i < c.names; ++i) {
      ASSERT_EQ(::link((src + "/data0").c_str(), (src + "/data" + std::to_string(i)).c_str()), 0);
    }
    test::ScratchDirectory staging(volume.path());
    UniqueFd dir = openDir(staging.path());
    std::string refusal;
    try {
      copyTree(src, dir.get(), "Copy.vst3");
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    if (c.fits) {
      EXPECT_EQ(refusal, "");
      EXPECT_TRUE(inspect(staging / "Copy.vst3/data0").exists);
    } else {
      EXPECT_EQ(refusal.rfind("not enough space to stage input: needs ", 0), 0u) << refusal;
      EXPECT_FALSE(inspect(staging / "Copy.vst3").exists) << "something was copied before the refusal";
    }
  }
}

// An ext4 volume of `mebibytes` whose blocks are half reserved for root
// (mkfs.ext4 -m 50), loop-mounted on `path` for the test's lifetime.
class HalfReservedExt4 {
 public:
  HalfReservedExt4(std::string path, int mebibytes) : path_(std::move(path)), image_(path_ + ".img") {
    makeDirectory(path_, 0755);
    const std::string make = "truncate -s " + std::to_string(mebibytes) + "M '" + image_ +
                             "' && mkfs.ext4 -q -F -m 50 '" + image_ + "' && mount -o loop '" + image_ + "' '" +
                             path_ + "'";
    mounted_ = std::system(make.c_str()) == 0;
  }
  ~HalfReservedExt4() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    ::unlink(image_.c_str());
  }
  bool mounted() const noexcept { return mounted_; }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  std::string image_;
  bool mounted_ = false;
};

// Free bytes an unprivileged user could still write on the volume at `path`.
std::uint64_t userFreeBytes(const std::string& path) {
  struct statvfs volume {};
  EXPECT_EQ(::statvfs(path.c_str(), &volume), 0);
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

// Room on the staging volume is what a user could still write there, less a
// reserve for the system: the blocks reserved for root are not room, and a
// volume already filled past the reserve has none at all (not the huge number
// an unsigned subtraction below zero would make of it).
TEST(CopySpace, OnlyWhatAUserCouldWriteBeyondTheReserveIsRoom) {
  ASSERT_SANDBOX();
  struct Case {
    const char* name;
    bool halfReserved;     // a 64 MiB ext4 volume half reserved for root, else a 32 MiB tmpfs
    std::size_t filledTo;  // bytes a user could still write once filled; 0: left empty
    int names;             // of one file
    std::size_t fileSize;  // bytes
  };
  const Case cases[] = {
      // Fits the free blocks, not the half a user may write.
      {"a volume half reserved for root", true, 0, 10, 4u << 20},
      // Filled into its 5% reserve: the room is none, not an unsigned wrap-around.
      {"a volume filled into its reserve", false, 1u << 20, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HalfReservedExt4> ext4;
    std::unique_ptr<test::TmpfsVolume> tmpfs;
    std::string volume;
    if (c.halfReserved) {
      ext4 = std::make_unique<HalfReservedExt4>("/Volumes/zk-ext4", 64);
      ASSERT_TRUE(ext4->mounted()) << "cannot make and mount an ext4 image";
      volume = ext4->path();
      struct statvfs st {};
      ASSERT_EQ(::statvfs(volume.c_str(), &st), 0);
      ASSERT_GT(static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize, 48u << 20) << "the input would not fit even root";
    } else {
      tmpfs = std::make_unique<test::TmpfsVolume>("/Volumes/zk-small", 32ull << 20);
      volume = tmpfs->path();
    }
    if (c.filledTo != 0) writeFile(volume + "/filler", std::string(userFreeBytes(volume) - c.filledTo, 'x'));
    test::ScratchDirectory input;
    const std::string src = input / "Input.vst3";
    makeDirectory(src, 0755);
    test::writeIncompressible(src + "/data0", c.fileSize);
    for (int i = 1; i < c.names; ++i) {
      ASSERT_EQ(::link((src + "/data0").c_str(), (src + "/data" + std::to_string(i)).c_str()), 0);
    }
    test::ScratchDirectory staging(volume);
    UniqueFd dir = openDir(staging.path());
    std::string refusal;
    try {
      copyTree(src, dir.get(), "Copy.vst3");
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal.rfind("not enough space to stage input: needs ", 0), 0u) << refusal;
    EXPECT_FALSE(inspect(staging / "Copy.vst3").exists) << "something was copied before the refusal";
  }
}

}  // namespace
}  // namespace zelkakiv
