// The bundle hasher: the same digests whichever thread hashes a file, worker
// threads only once there is enough work for them, and an unreadable file
// reported rather than hashed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/parallel_hasher.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv::codesign {
namespace {

// A memory file holding `size` bytes of a pattern that differs per size.
UniqueFd memoryFile(std::size_t size) {
  UniqueFd fd(::memfd_create("hashed", MFD_CLOEXEC));
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + size);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + size);
  return bytes;
}

std::string expectedHex(std::size_t size) {
  const std::string bytes = pattern(size);
  Sha256 digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return toHex(digest);
}

std::size_t threadCount() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

TEST(ParallelHasher, EveryFileGetsItsOwnDigestOnEitherSideOfTheInlineLimit) {
  const std::vector<std::size_t> sizes = {0, 1, 4096, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, 3 * 1024 * 1024 + 7};
  ParallelHasher hasher(2);
  std::vector<std::size_t> slots;
  for (std::size_t size : sizes) slots.push_back(hasher.submit(memoryFile(size), size));
  const std::vector<Sha256> digests = hasher.finish();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(toHex(digests[slots[i]]), expectedHex(sizes[i]));
    EXPECT_TRUE(digestFromHex(expectedHex(sizes[i])) == digests[slots[i]]);
  }
}

TEST(ParallelHasher, ThreadsStartOnlyForALargeFileOrManySmallOnes) {
  const std::size_t before = threadCount();
  {
    ParallelHasher hasher(2);
    for (int i = 0; i < 20; ++i) hasher.submit(memoryFile(100), 100);
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(hasher.finish().size(), 20u);
    EXPECT_EQ(threadCount(), before);
  }
  {
    ParallelHasher hasher(2);
    hasher.submit(memoryFile(1024 * 1024), 1024 * 1024);
    EXPECT_EQ(threadCount(), before + 2);
    EXPECT_EQ(hasher.finish().size(), 1u);
  }
  {
    ParallelHasher hasher(2);
    for (int i = 0; i < 100; ++i) hasher.submit(memoryFile(100), 100);
    EXPECT_EQ(threadCount(), before + 2);
    const std::vector<Sha256> digests = hasher.finish();
    ASSERT_EQ(digests.size(), 100u);
    for (const Sha256& digest : digests) EXPECT_EQ(toHex(digest), expectedHex(100));
  }
}

// The size only chooses the thread: what is hashed is the file as it is read,
// to its end, so a file that grew after it was examined is not cut short.
TEST(ParallelHasher, TheDigestCoversTheWholeFileWhateverSizeWasGiven) {
  ParallelHasher hasher(1);
  const std::size_t small = hasher.submit(memoryFile(200 * 1024), 10);
  const std::size_t large = hasher.submit(memoryFile(100), 10 * 1024 * 1024);
  const std::vector<Sha256> digests = hasher.finish();
  EXPECT_EQ(toHex(digests[small]), expectedHex(200 * 1024));
  EXPECT_EQ(toHex(digests[large]), expectedHex(100));
}

TEST(ParallelHasher, AnUnreadableFileIsReportedOnEitherPath) {
  for (std::uint64_t size : {std::uint64_t{10}, std::uint64_t{10 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    ParallelHasher hasher(1);
    UniqueFd writeOnly(::memfd_create("unreadable", MFD_CLOEXEC));
    UniqueFd reopened(::open(("/proc/self/fd/" + std::to_string(writeOnly.get())).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(reopened);
    EXPECT_THROW(
        {
          hasher.submit(std::move(reopened), size);
          hasher.finish();
        },
        CodeSignatureError);
  }
}

// Files submitted unopened, by name in a directory, as a bundle walk hands
// them over: a scratch directory of them, removed afterwards.
class UnopenedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = (std::filesystem::temp_directory_path() / "zk-hasher.XXXXXX").string();
    ASSERT_NE(::mkdtemp(path.data()), nullptr);
    path_ = path;
    directory_ = std::make_shared<const UniqueFd>(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(*directory_);
  }
  void TearDown() override { std::filesystem::remove_all(path_); }

  std::string write(std::size_t size) {
    const std::string name = "file" + std::to_string(files_++);
    std::ofstream(path_ / name, std::ios::binary) << pattern(size);
    return name;
  }

  std::filesystem::path path_;
  std::shared_ptr<const UniqueFd> directory_;
  int files_ = 0;
};

// Small and large files alike, in groups handed to the threads and on the
// caller: a large file found in a group is handed on, and every file still
// gets its own digest.
TEST_F(UnopenedFiles, AreOpenedAndHashedWhereverTheyGo) {
  ParallelHasher hasher(2);
  std::vector<std::pair<std::size_t, std::size_t>> slots;  // size, slot
  for (std::size_t i = 0; i < 75; ++i) {
    const std::size_t size = i % 9 == 4 ? 200 * 1024 + i : i * 97;
    slots.emplace_back(size, hasher.submitAt(directory_, write(size)));
  }
  const std::vector<Sha256> digests = hasher.finish();
  ASSERT_EQ(digests.size(), slots.size());
  for (const auto& [size, slot] : slots) {
    SCOPED_TRACE(size);
    EXPECT_EQ(toHex(digests[slot]), expectedHex(size));
  }
}

// A name listed as a regular file that is something else by the time it is
// opened fails the hashing, whether it is opened on the caller or a thread.
TEST_F(UnopenedFiles, ANameThatIsNoLongerARegularFileFails) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    const char* reason;
  };
  const Case cases[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "changed"},
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "changed"},
      {"link to a file", [](const std::filesystem::path& p) { std::filesystem::create_symlink("file0", p); },
       "cannot open"},
      {"gone", [](const std::filesystem::path&) {}, "cannot open"},
  };
  for (const Case& c : cases) {
    for (const std::size_t files : {std::size_t{1}, std::size_t{40}}) {
      SCOPED_TRACE(std::string(c.name) + " among " + std::to_string(files));
      const std::string odd = std::string("odd-") + c.name + std::to_string(files);
      c.make(path_ / odd);
      ParallelHasher hasher(2);
      for (std::size_t i = 1; i < files; ++i) hasher.submitAt(directory_, write(100));
      hasher.submitAt(directory_, odd);
      try {
        hasher.finish();
        ADD_FAILURE() << "hashed";
      } catch (const CodeSignatureError& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      }
    }
  }
}

TEST(DigestFromHex, NeedsExactlyTheLowerCaseDigits) {
  Sha256 digest{};
  digest[0] = 0xab;
  digest[31] = 0x01;
  const std::string hex = toHex(digest);
  EXPECT_TRUE(digestFromHex(hex) == digest);
  std::string upper = hex;
  upper[0] = 'A';
  EXPECT_FALSE(digestFromHex(upper) == digest);
  EXPECT_FALSE(digestFromHex(hex.substr(0, 63)) == digest);
  EXPECT_FALSE(digestFromHex(hex + "0") == digest);
  std::string changed = hex;
  changed[63] = '2';
  EXPECT_FALSE(digestFromHex(changed) == digest);
}

}  // namespace
}  // namespace zelkakiv::codesign
