// The client's units driven directly: the time-out text, a call whose reply
// comes too late (the batch's time-out path, with a short time-out), and the
// bounded reader of batch input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "client/batch_command.h"
#include "client/batch_input.h"
#include "client/helper_connection.h"
#include "platform/posix/unique_fd.h"
#include "shared/wire_codec.h"
#include "tests/client/helper_standin.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HelperStandIn;

// What `fn` writes to standard error.
template <typename Fn>
std::string standardErrorOf(Fn&& fn) {
  UniqueFd capture(::memfd_create("stderr", MFD_CLOEXEC));
  // Asks for a descriptor of 3 or more, so the saved copy cannot land on a standard stream.
  // Descriptor 2 belongs to the whole process, so whatever other threads write during fn is
  // captured as well.
  UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  ::dup2(capture.get(), STDERR_FILENO);
  fn();
  ::dup2(saved.get(), STDERR_FILENO);
  // Seeking to the end yields the length; pread then reads from offset 0 whatever the current
  // position is.
  std::string text(static_cast<std::size_t>(::lseek(capture.get(), 0, SEEK_END)), '\0');
  ::pread(capture.get(), text.data(), text.size(), 0);
  return text;
}

// A whole number gains ".0", as in 600.0, but a form with an exponent does not: 1e21 gives 1e+21.
TEST(TimeoutText, ShortestFormThatReadsBackWithAFraction) {
  const std::pair<double, const char*> cases[] = {
      {5, "5.0"},
      {600, "600.0"},
      {30, "30.0"},
      {0.25, "0.25"},
      {0.3, "0.3"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {0, "0.0"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(timeoutText(value), text);
    if (std::isfinite(value)) {
      // Exact equality on purpose: 1/3 needs all sixteen digits to read back as the same double,
      // while 0.1 needs one.
      EXPECT_EQ(std::stod(timeoutText(value)), value);
    }
  }
}

TEST(WithProxy, AReplyAfterTheTimeOutIsNoReply) {
  ASSERT_SANDBOX();
  HelperStandIn helper([](HelperStandIn& standIn, int connection) {
    standIn.greet(connection);
    standIn.readRequest(connection);
    std::this_thread::sleep_for(800ms);
    standIn.send(connection, Wire::encodeStatusReply({0, ""}));
  });
  // Starts out engaged, so the check below can pass only if sendBatch really returned nothing.
  std::optional<Reply> reply{Reply{}};
  Clock::duration waited{};
  const std::string err = standardErrorOf([&] {
    const auto start = Clock::now();
    reply = sendBatch({{{"op", "removeBundle"}, {"path", "/x"}}}, 0.3);
    waited = Clock::now() - start;
  });
  EXPECT_FALSE(reply);
  EXPECT_EQ(err, "xpc: request timed out after 0.3s\n");
  EXPECT_GE(waited, 300ms);
  // The request did arrive, so the time ran out waiting for the reply and not while connecting.
  EXPECT_EQ(helper.requests(),
            std::vector<std::string>{R"({"method":"runBatch","ops":[{"op":"removeBundle","path":"/x"}]})"});
}

TEST(WithProxy, ABodyThatIssuesNothingGetsNothingAndConnectsToNothing) {
  ASSERT_SANDBOX();
  HelperStandIn helper(HelperStandIn::replying(Wire::encodeTextReply("alive")));
  std::optional<std::string> reply{"x"};
  const std::string err =
      standardErrorOf([&] { reply = withProxy<std::string>(5, [](HelperProxy&, const Completion<std::string>&) {}); });
  EXPECT_FALSE(reply);
  EXPECT_EQ(err, "");
  // Connecting is thus part of issuing a request, not of entering withProxy.
  EXPECT_EQ(helper.connections(), 0);
}

TEST(WithProxy, OnlyTheFirstRequestOfABodyIsSent) {
  ASSERT_SANDBOX();
  HelperStandIn helper(HelperStandIn::replying(Wire::encodeTextReply("alive")));
  const std::optional<std::string> reply =
      withProxy<std::string>(5, [](HelperProxy& proxy, const Completion<std::string>& done) {
        proxy.ping(done);
        proxy.version(done);
      });
  EXPECT_EQ(reply, "alive");
  EXPECT_EQ(helper.requests(), std::vector<std::string>{R"({"method":"ping"})"});
}

TEST(BatchInput, AHugeFileIsReadNoFurtherThanOneBytePastTheLimit) {
  UniqueFd file(::memfd_create("huge", MFD_CLOEXEC));
  // The cast comes before the shift because 5 << 30 does not fit in an int.
  ASSERT_EQ(::ftruncate(file.get(), off_t{5} << 30), 0);  // 5 GiB, all a hole
  const std::optional<std::string> input = readBounded(file.get());
  ASSERT_TRUE(input);
  // Too much input is returned, not refused: the caller recognises it by a size of 4,194,305.
  EXPECT_EQ(input->size(), Wire::kMaxBatchInputBytes + 1);
  // The size alone would not reveal bytes that were read and then dropped; the offset does.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), static_cast<off_t>(Wire::kMaxBatchInputBytes + 1));
}

TEST(BatchInput, AnEndlessStreamIsReadNoFurtherThanOneBytePastTheLimit) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  // The feeder stops only when send fails, and MSG_NOSIGNAL turns that failure into an error where
  // SIGPIPE would end the test program.
  std::thread feeder([&] {
    const std::string chunk(4096, ' ');
    while (::send(writer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  const std::optional<std::string> input = readBounded(reader.get());
  ::shutdown(reader.get(), SHUT_RDWR);  // the feeder's next write fails
  // Has to follow the shutdown, since the feeder may be blocked on a full socket buffer, and
  // precede the fatal check, since returning with a joinable thread would terminate the program.
  feeder.join();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->size(), Wire::kMaxBatchInputBytes + 1);
}

// A failed read must stay distinct from empty input, which the batch command reports with another
// message.
TEST(BatchInput, AReadErrorIsNothing) {
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(readBounded(directory.get()));  // read(2) on a directory fails with EISDIR
}

}  // namespace
}  // namespace zelkakiv::client
