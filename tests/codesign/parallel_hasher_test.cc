// The bundle hasher: the same digests whichever thread hashes a file, worker
// threads only once there is enough work for them, and an unreadable file
// reported rather than hashed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

std::string expectedHex(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + size);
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
    EXPECT_TRUE(equalsHex(digests[slots[i]], expectedHex(sizes[i])));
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

TEST(EqualsHex, NeedsExactlyTheLowerCaseDigits) {
  Sha256 digest{};
  digest[0] = 0xab;
  digest[31] = 0x01;
  const std::string hex = toHex(digest);
  EXPECT_TRUE(equalsHex(digest, hex));
  std::string upper = hex;
  upper[0] = 'A';
  EXPECT_FALSE(equalsHex(digest, upper));
  EXPECT_FALSE(equalsHex(digest, hex.substr(0, 63)));
  EXPECT_FALSE(equalsHex(digest, hex + "0"));
  std::string changed = hex;
  changed[63] = '2';
  EXPECT_FALSE(equalsHex(digest, changed));
}

}  // namespace
}  // namespace zelkakiv::codesign
