// The client's side of the request channel against scripted servers: every way
// a call can end, and that only a silent helper costs the whole deadline.
#include "platform/ipc/helper_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "shared/wire_codec.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = CallOutcome::Kind;

// Builds what one side puts on the stream for a message: the header made from the payload's size,
// then the payload. The tests use it both to send and to state the exact bytes they expect.
std::string framed(std::string_view payload) {
  const auto header = Wire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload);
}

// MSG_NOSIGNAL turns a peer that has already closed into a failed assertion instead of a SIGPIPE
// that would end the test program. The assertion returns from this function only, so the calling
// script goes on.
void sendAll(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Blocks until `size` bytes have come, since a stream may deliver one frame in several pieces. If
// the peer closes or an error occurs first, the result is shorter than asked for.
std::string receive(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, bytes.data() + done, size - done, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// An old socket file is unlinked first, because bind fails on a path that exists. Closing the
// returned descriptor does not remove the file.
UniqueFd listenAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the zeroed field holds keeps the path terminated; a longer
  // path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0) {
    ADD_FAILURE() << "cannot listen at " << path;
  }
  return fd;
}

class HelperChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    dir_ = zelkakiv::test::makeTempDir("channel");
    path_ = dir_ + "/helper.socket";
  }
  void TearDown() override { zelkakiv::test::removeAll(dir_); }

  // Runs `serve` on the one connection a call makes, and the call itself.
  CallOutcome callWith(const std::function<void(int)>& serve, std::chrono::milliseconds budget = 2s) {
    // Listening starts before the thread does, so the call can connect even if accept has not been
    // reached yet.
    UniqueFd listener = listenAt(path_);
    std::thread server([&] {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The connection closes as soon as `serve` returns, which is how a script hangs up on the
      // client.
      if (connection) serve(connection.get());
    });
    CallOutcome outcome = callHelper(path_, R"({"method":"ping"})", Clock::now() + budget);
    // Joining before returning lets a test read what its script stored through captured
    // references.
    server.join();
    return outcome;
  }

  std::string dir_, path_;
};

TEST_F(HelperChannel, AReplyIsReturnedAfterTheGreetingAndTheRequestFrame) {
  std::string received;
  const CallOutcome outcome = callWith([&](int fd) {
    sendAll(fd, framed(Wire::encodeGreeting()));
    // 17 is the length of {"method":"ping"}, the request callWith sends.
    received = receive(fd, Wire::kFrameHeaderBytes + 17);
    sendAll(fd, framed(Wire::encodeTextReply("ZelKaKivHelper alive")));
  });
  EXPECT_EQ(outcome.kind, Kind::replied) << outcome.description;
  EXPECT_EQ(outcome.payload, Wire::encodeTextReply("ZelKaKivHelper alive"));
  EXPECT_EQ(received, framed(R"({"method":"ping"})"));
}

TEST_F(HelperChannel, TheRequestWaitsForTheGreeting) {
  const CallOutcome outcome = callWith([&](int fd) {
    // Gives a request sent too early time to arrive, so that the check below would see it: recv
    // would then return 1, and 0 if the client had closed.
    std::this_thread::sleep_for(100ms);
    char byte = 0;
    // Nothing may have arrived before the greeting.
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    sendAll(fd, framed(Wire::encodeGreeting()));
    receive(fd, Wire::kFrameHeaderBytes + 17);
    sendAll(fd, framed(Wire::encodeTextReply("x")));
  });
  EXPECT_EQ(outcome.kind, Kind::replied);
}

TEST_F(HelperChannel, EveryOtherEndingIsItsOwnOutcome) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    Kind expected;
  };
  // A hang-up before the greeting is told apart from one after it: the first is refused, the later
  // ones interrupted, even when part of a reply has arrived.
  const Case cases[] = {
      {"closed without greeting", [](int) {}, Kind::refused},
      {"closed after the request",
       [](int fd) {
         sendAll(fd, framed(Wire::encodeGreeting()));
         receive(fd, Wire::kFrameHeaderBytes + 17);
       },
       Kind::interrupted},
      {"closed inside the reply",
       [](int fd) {
         sendAll(fd, framed(Wire::encodeGreeting()));
         receive(fd, Wire::kFrameHeaderBytes + 17);
         sendAll(fd, framed(Wire::encodeTextReply("x")).substr(0, 7));
       },
       Kind::interrupted},
      {"a greeting from someone else", [](int fd) { sendAll(fd, framed(R"({"service":"com.example"})")); },
       Kind::malformed},
      {"an oversized reply",
       [](int fd) {
         sendAll(fd, framed(Wire::encodeGreeting()));
         receive(fd, Wire::kFrameHeaderBytes + 17);
         // Only a header is sent, announcing one byte more than the limit. The outcome must be
         // malformed although no payload follows and the connection then closes.
         const auto header = Wire::frameHeader(Wire::kMaxReplyFrameBytes + 1);
         sendAll(fd, std::string(reinterpret_cast<const char*>(header.data()), header.size()));
       },
       Kind::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    // The budget is twice the 5s allowed below, so a call that sat out its deadline would fail the
    // test.
    const CallOutcome outcome = callWith(c.serve, 10s);
    EXPECT_EQ(outcome.kind, c.expected) << outcome.description;
    EXPECT_FALSE(outcome.description.empty());
    EXPECT_LT(Clock::now() - start, 5s) << "a helper that went away must end the wait at once";
  }
}

TEST_F(HelperChannel, OnlyASilentHelperUsesTheWholeDeadline) {
  for (const bool greets : {false, true}) {
    SCOPED_TRACE(greets ? "greets, then silent" : "never greets");
    const auto start = Clock::now();
    const CallOutcome outcome = callWith(
        [&](int fd) {
          if (greets) sendAll(fd, framed(Wire::encodeGreeting()));
          // Keeps the connection open beyond the 300ms budget; closing sooner would end the call
          // as a hang-up, not a timeout.
          std::this_thread::sleep_for(600ms);
        },
        300ms);
    EXPECT_EQ(outcome.kind, Kind::timedOut);
    EXPECT_GE(Clock::now() - start, 300ms);
  }
}

TEST_F(HelperChannel, NobodyListeningIsUnreachableAtOnce) {
  const auto start = Clock::now();
  EXPECT_EQ(callHelper(path_, "{}", Clock::now() + 10s).kind, Kind::unreachable);  // no file
  { UniqueFd stale = listenAt(path_); }                                            // a stale file
  // The socket file is still there but its listener is closed, so connecting is refused.
  const CallOutcome stale = callHelper(path_, "{}", Clock::now() + 10s);
  EXPECT_EQ(stale.kind, Kind::unreachable);
  EXPECT_NE(stale.description.find("cannot connect to " + path_), std::string::npos) << stale.description;
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(HelperChannel, ASocketNotServedByRootIsNeverTalkedTo) {
  // The impostor gives up root before it binds, and must still be able to create its socket file
  // here.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t impostor = ::fork();
  if (impostor == 0) {
    // The group goes first: once the user ID is dropped, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    UniqueFd listener = listenAt(path_);
    ::write(ready[1], "x", 1);
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The greeting is the genuine one, so only the identity of the serving process can make the
    // call fail.
    const std::string greeting = framed(Wire::encodeGreeting());
    ::send(connection.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL);
    ::pause();
    _exit(0);
  }
  char byte;
  // Waits for the byte the impostor writes once it is listening, so the call does not find an
  // empty path.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const CallOutcome outcome = callHelper(path_, "{}", Clock::now() + 2s);
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(outcome.kind, Kind::unreachable);
  // The kind is the same as when nobody listens; the description shows that the owner was the
  // reason.
  EXPECT_NE(outcome.description.find("is not served by root"), std::string::npos);
}

}  // namespace
}  // namespace zelkakiv::ipc
