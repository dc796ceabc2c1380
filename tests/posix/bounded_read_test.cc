// The one bounded read: what a reader gets back at end of file, at the limit,
// from a writer that delivers in pieces, and when a read fails.
#include "platform/posix/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/unique_fd.h"

namespace zelkakiv {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  explicit Pipe(int flags = 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | flags) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

TEST(BoundedRead, StopsAtEndOfFileOrAtTheLimit) {
  struct Case {
    std::string written;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"", 8, ""},
      {"abc", 8, "abc"},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghi", 8, "abcdefgh"},  // one byte over: the caller tells "too large" from the length
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write.get(), c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    pipe.write.reset();
    const BoundedRead read = readAtMost(pipe.read.get(), c.limit, {.reserve = 4, .chunk = 3, .prefault = false});
    EXPECT_EQ(read.error, 0) << c.written;
    EXPECT_EQ(read.data, c.expected) << c.written;
  }
}

TEST(BoundedRead, ShortReadsCarryOnToTheEnd) {
  Pipe pipe;
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(::write(pipe.write.get(), "xy", 2), 2);
      std::this_thread::yield();
    }
    pipe.write.reset();
  });
  const BoundedRead read = readAtMost(pipe.read.get(), 1000);
  writer.join();
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.data.size(), 100u);
}

TEST(BoundedRead, AFailedReadIsReportedWithWhatCameBefore) {
  // EAGAIN is a failure like any other: the reader expects a blocking
  // descriptor and never spins on one that is not.
  Pipe pipe(O_NONBLOCK);
  ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
  const BoundedRead read = readAtMost(pipe.read.get(), 100);
  EXPECT_EQ(read.error, EAGAIN);
  EXPECT_EQ(read.data, "abc");

  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  const BoundedRead fromDirectory = readAtMost(directory.get(), 100);
  EXPECT_EQ(fromDirectory.error, EISDIR);
  EXPECT_EQ(fromDirectory.data, "");
}

TEST(BoundedRead, SmallFileAtRefusesWhatIsTooLarge) {
  const UniqueFd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc);
  EXPECT_NE(readSmallFileAt(proc.get(), "stat", 4096).find(") "), std::string::npos);
  try {
    (void)readSmallFileAt(proc.get(), "stat", 4);
    FAIL() << "a file over the limit was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG);
    EXPECT_EQ(std::string(e.what()).rfind("stat is too large", 0), 0u) << e.what();
  }
  try {
    (void)readSmallFileAt(proc.get(), "no-such-file", 4096);
    FAIL() << "a missing file was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace zelkakiv
