// The helper's side of the request channel, served in this process with an
// admission that lets everyone in: the rules of the channel itself. Who is
// admitted is the daemon's business (tests/daemon).
#include "platform/ipc/request_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "shared/wire_codec.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string framed(std::string_view payload) {
  const auto header = Wire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload);
}

// Echoes every request back as its reply, from another thread after `delay`;
// a request starting with "hold" only once `release` is set, and one that is
// "block" keeps the thread that hands it on until then. One starting with
// "priority" is answered at once with the nice value of that thread.
class EchoSession final : public Session {
 public:
  EchoSession(std::chrono::milliseconds delay, std::atomic<int>& requests, const std::atomic<bool>& release,
              std::size_t lane)
      : delay_(delay), requests_(requests), release_(release), lane_(lane) {}
  std::size_t lane() const noexcept override { return lane_; }
  void request(std::string payload, std::shared_ptr<Reply> reply) override {
    ++requests_;
    if (payload == "drop") return;
    if (payload.starts_with("priority")) {
      reply->send("priority " + std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))));
      return;
    }
    if (payload == "block") {
      while (!release_) std::this_thread::sleep_for(1ms);
      reply->send("echo block");
      return;
    }
    std::thread([payload = std::move(payload), reply = std::move(reply), delay = delay_, &release = release_] {
      std::this_thread::sleep_for(delay);
      while (payload.starts_with("hold") && !release) std::this_thread::sleep_for(1ms);
      reply->send("echo " + payload.substr(0, 16));
    }).detach();
  }

 private:
  std::chrono::milliseconds delay_;
  std::atomic<int>& requests_;
  const std::atomic<bool>& release_;
  std::size_t lane_;
};

const std::size_t kGreetingSize = framed(Wire::encodeGreeting()).size();

class RequestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("request-server");
    path_ = dir_ + "/socket";
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    test::removeAll(dir_);
  }

  void serve(ServerLimits limits = {}, std::chrono::milliseconds replyDelay = 0ms) {
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf();
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 512), 0);
    server_ = std::make_unique<RequestServer>(
        std::move(listening),
        [this, replyDelay](ConnectingPeer& peer) -> std::unique_ptr<Session> {
          ++admitted_;
          while (holdAdmission_) std::this_thread::sleep_for(1ms);
          {
            // Decisions run on several threads at once.
            const std::lock_guard lock(credentialsMutex_);
            credentials_ = peer.credentials;
          }
          if (refuse_) return nullptr;
          return std::make_unique<EchoSession>(replyDelay, requests_, release_, lane_);
        },
        limits);
    thread_ = std::thread([this] { server_->run(); });
  }

  sockaddr_un addressOf() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    return address;
  }

  UniqueFd connectClient() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    return fd;
  }

  // Everything that arrives until the server closes the connection (or
  // `limit` passes), and how long that took.
  static std::pair<std::string, std::chrono::milliseconds> readUntilClosed(int fd, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    std::string received;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return {received, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  }

  static std::string greetingOf(int fd) {
    std::string greeting(kGreetingSize, '\0');
    const ssize_t n = ::recv(fd, greeting.data(), greeting.size(), MSG_WAITALL);
    greeting.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return greeting;
  }

  static void sendAll(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  std::string dir_, path_;
  std::unique_ptr<RequestServer> server_;
  std::thread thread_;
  std::atomic<int> admitted_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> holdAdmission_{false};
  std::atomic<bool> release_{false};
  std::atomic<std::size_t> lane_{0};  // of the sessions admitted from now on
  std::mutex credentialsMutex_;
  PeerCredentials credentials_;
};

const std::string kGreeting = framed(Wire::encodeGreeting());

TEST_F(RequestServerTest, GreetsReadsOneRequestAndRepliesFromAnotherThread) {
  serve({}, 20ms);
  UniqueFd client = connectClient();
  sendAll(client.get(), "");
  // The greeting comes first, before the client has said anything.
  const auto [greeting, ignored] = readUntilClosed(client.get(), 200ms);
  EXPECT_EQ(greeting, kGreeting);
  sendAll(client.get(), framed("hello"));
  EXPECT_EQ(readUntilClosed(client.get(), 5s).first, framed("echo hello"));
  const std::lock_guard lock(credentialsMutex_);
  EXPECT_EQ(credentials_.uid, ::geteuid());
  EXPECT_EQ(credentials_.gid, ::getegid());
}

TEST_F(RequestServerTest, StopAfterEndsTheLoopOnItsOwnTimer) {
  serve();
  // From another thread, as a granted exit asks for it; a later, longer
  // request does not put the stop off.
  std::thread([this] {
    server_->stopAfter(1ms);
    server_->stopAfter(24h);
  }).join();
  thread_.join();  // returns only once run() has ended
}

TEST_F(RequestServerTest, ARefusedPeerIsClosedWithoutAWord) {
  refuse_ = true;
  serve();
  UniqueFd client = connectClient();
  const auto [received, took] = readUntilClosed(client.get(), 5s);
  EXPECT_EQ(received, "");
  EXPECT_LT(took, 5s) << "the connection was never closed";
  EXPECT_EQ(admitted_, 1);
}

// Bytes that wait in the connection when it is decided were written before
// the peer's identity was looked at: the connection is refused before the
// admission is even asked.
TEST_F(RequestServerTest, BytesQueuedBeforeTheDecisionAreRefused) {
  // One deciding thread, held inside the decision on a first connection
  // while a second one connects and writes at once.
  ServerLimits limits;
  limits.workers = 1;
  serve(limits);
  holdAdmission_ = true;
  UniqueFd first = connectClient();
  while (admitted_ == 0) std::this_thread::sleep_for(1ms);
  UniqueFd early = connectClient();
  sendAll(early.get(), framed("early"));
  holdAdmission_ = false;
  EXPECT_EQ(greetingOf(first.get()), kGreeting);
  EXPECT_EQ(readUntilClosed(early.get(), 5s).first, "");
  EXPECT_EQ(admitted_, 1);
  EXPECT_EQ(requests_, 0);
}

// Only the process that connected may speak on the connection: a child it
// handed the socket to, or a message that carries descriptors, ends it.
TEST_F(RequestServerTest, OnlyTheConnectingProcessMaySpeak) {
  serve();
  for (const bool withDescriptor : {false, true}) {
    SCOPED_TRACE(withDescriptor ? "descriptor passed along" : "written by a child");
    UniqueFd client = connectClient();
    ASSERT_EQ(greetingOf(client.get()), kGreeting);
    if (withDescriptor) {
      const std::string bytes = framed("with a descriptor");
      iovec io{const_cast<char*>(bytes.data()), bytes.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      const int passed = STDIN_FILENO;
      std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
      ASSERT_EQ(::sendmsg(client.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    } else {
      const int fd = client.get();
      EXPECT_EQ(test::inChild([fd] {
                  const std::string bytes = framed("from a child");
                  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) ? 0
                                                                                                                    : 1;
                }),
                0);
    }
    EXPECT_EQ(readUntilClosed(client.get(), 5s).first, "");
  }
  EXPECT_EQ(requests_, 0);
}

TEST_F(RequestServerTest, FramesOutsideTheLimitsEndTheConnection) {
  ServerLimits limits;
  limits.requestTime = 300ms;
  limits.maxRequestBytes = 1000;
  serve(limits);
  const auto header = [](std::uint32_t length) {
    const auto bytes = Wire::frameHeader(length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool timedOut;
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"half a header", "\0\0", true},
      {"a truncated frame", header(100) + "abc", true},
      {"a frame above the cap", header(1001), false},
      {"the largest frame", header(1000) + std::string(1000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd client = connectClient();
    ASSERT_EQ(greetingOf(client.get()), kGreeting);
    sendAll(client.get(), c.bytes);
    const auto [received, took] = readUntilClosed(client.get(), 5s);
    if (std::string(c.name) == "the largest frame") {
      EXPECT_EQ(received, framed("echo " + std::string(16, 'x')));
    } else {
      EXPECT_EQ(received, "");
    }
    if (c.timedOut) {
      EXPECT_GE(took, 200ms);
    }
    EXPECT_LT(took, 5s) << "the connection was never closed";
  }
}

// Large frames are let in only while their bytes fit the budget; the next
// waits, unread, with its request time stopped, while small requests go on
// being served, and is read as soon as the first connection ends.
TEST_F(RequestServerTest, LargeRequestsBeyondTheBudgetWaitTheirTurnWhileSmallOnesAreServed) {
  ServerLimits limits;
  limits.maxHeldRequestBytes = 100'000;
  limits.requestTime = 300ms;
  serve(limits);
  const std::string large = "hold" + std::string(80'000, 'x');  // two do not fit
  UniqueFd first = connectClient();
  UniqueFd second = connectClient();
  ASSERT_EQ(greetingOf(first.get()), kGreeting);
  ASSERT_EQ(greetingOf(second.get()), kGreeting);
  sendAll(first.get(), framed(large));
  for (int i = 0; i < 10'000 && requests_ == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(requests_, 1);
  sendAll(second.get(), framed(large));
  // Longer than the request time: a waiting connection is not cut off.
  std::this_thread::sleep_for(2 * limits.requestTime);
  EXPECT_EQ(requests_, 1);

  UniqueFd small = connectClient();
  ASSERT_EQ(greetingOf(small.get()), kGreeting);
  sendAll(small.get(), framed("ping"));
  EXPECT_EQ(readUntilClosed(small.get(), 5s).first, framed("echo ping"));
  EXPECT_EQ(requests_, 2);

  release_ = true;
  EXPECT_EQ(readUntilClosed(first.get(), 5s).first, framed("echo " + large.substr(0, 16)));
  EXPECT_EQ(readUntilClosed(second.get(), 5s).first, framed("echo " + large.substr(0, 16)));
}

// A connection waiting its turn for the budget leaves its place under the cap
// to others: with the cap filled by a large request being served and one
// waiting, a small request is still let in and served.
TEST_F(RequestServerTest, ConnectionsWaitingForTheBudgetLeaveTheirPlaceToOthers) {
  ServerLimits limits;
  limits.maxConnections = 2;
  limits.maxHeldRequestBytes = 100'000;
  serve(limits);
  const std::string large = "hold" + std::string(80'000, 'x');  // two do not fit
  UniqueFd first = connectClient();
  ASSERT_EQ(greetingOf(first.get()), kGreeting);
  sendAll(first.get(), framed(large));
  for (int i = 0; i < 10'000 && requests_ == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(requests_, 1);
  UniqueFd second = connectClient();
  ASSERT_EQ(greetingOf(second.get()), kGreeting);
  sendAll(second.get(), framed(large));

  UniqueFd small = connectClient();
  const timeval patience{30, 0};  // a failure, not a hang, if it is never let in
  ASSERT_EQ(::setsockopt(small.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  ASSERT_EQ(greetingOf(small.get()), kGreeting);
  sendAll(small.get(), framed("ping"));
  EXPECT_EQ(readUntilClosed(small.get(), 5s).first, framed("echo ping"));

  release_ = true;
  EXPECT_EQ(readUntilClosed(first.get(), 5s).first, framed("echo " + large.substr(0, 16)));
  EXPECT_EQ(readUntilClosed(second.get(), 5s).first, framed("echo " + large.substr(0, 16)));
}

// Small requests of one lane never wait behind another lane's: with the
// thread of one lane kept inside a request and more of that lane queued, a
// small request of the other lane is served, and those of a lane beyond the
// last take the last.
TEST_F(RequestServerTest, ASmallRequestIsNotHeldUpByAnotherLanesRequests) {
  ServerLimits limits;
  limits.lanes = 2;
  serve(limits);
  const auto call = [this](std::size_t lane, const std::string& payload) {
    lane_ = lane;
    UniqueFd client = connectClient();
    const timeval patience{30, 0};  // a failure, not a hang, if it is never served
    EXPECT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    EXPECT_EQ(greetingOf(client.get()), kGreeting);  // decided: the lane is taken
    sendAll(client.get(), framed(payload));
    return client;
  };
  UniqueFd blocking = call(1, "block");
  for (int i = 0; i < 10'000 && requests_ == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(requests_, 1);
  UniqueFd queued = call(1, "queued");
  UniqueFd beyond = call(7, "beyond");

  UniqueFd ping = call(0, "ping");
  EXPECT_EQ(readUntilClosed(ping.get(), 30s).first, framed("echo ping"));
  EXPECT_EQ(requests_, 2);  // and the others still wait their lane's turn

  release_ = true;
  EXPECT_EQ(readUntilClosed(blocking.get(), 30s).first, framed("echo block"));
  EXPECT_EQ(readUntilClosed(queued.get(), 30s).first, framed("echo queued"));
  EXPECT_EQ(readUntilClosed(beyond.get(), 30s).first, framed("echo beyond"));
}

// Decoding large requests is bulk work: when the processor is scarce, the
// threads that accept, decide and answer small requests come first.
TEST_F(RequestServerTest, LargeRequestsAreHandedOnAtALowerPriorityThanSmallOnes) {
  serve();
  const auto niceOf = [this](const std::string& payload) {
    UniqueFd client = connectClient();
    EXPECT_EQ(greetingOf(client.get()), kGreeting);
    sendAll(client.get(), framed(payload));
    const std::string reply = readUntilClosed(client.get(), 30s).first;
    const std::string text = reply.size() > Wire::kFrameHeaderBytes ? reply.substr(Wire::kFrameHeaderBytes) : "";
    EXPECT_THAT(text, ::testing::StartsWith("priority "));
    return text.starts_with("priority ") ? std::atoi(text.c_str() + 9) : -100;
  };
  const int small = niceOf("priority");
  const int large = niceOf("priority" + std::string(80'000, 'x'));
  EXPECT_GT(large, small);
}

TEST_F(RequestServerTest, AReplyThatIsNeverSentClosesTheConnection) {
  serve();
  UniqueFd client = connectClient();
  ASSERT_EQ(greetingOf(client.get()), kGreeting);
  sendAll(client.get(), framed("drop"));
  EXPECT_EQ(readUntilClosed(client.get(), 5s).first, "");
}

// Connections beyond the cap wait in the listen queue and are served as
// others finish; none is lost, and the server ends up holding nothing.
TEST_F(RequestServerTest, ConnectionsBeyondTheCapWaitTheirTurn) {
  ServerLimits limits;
  limits.maxConnections = 4;
  serve(limits, 50ms);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(connectClient());
  std::vector<std::thread> talkers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i) {
    talkers.emplace_back([&, i] {
      const int fd = clients[static_cast<std::size_t>(i)].get();
      std::string greeting(kGreeting.size(), '\0');
      if (::recv(fd, greeting.data(), greeting.size(), MSG_WAITALL) != static_cast<ssize_t>(greeting.size())) return;
      const std::string request = framed(std::to_string(i));
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (readUntilClosed(fd, 10s).first == framed("echo " + std::to_string(i))) ++answered;
    });
  }
  for (auto& t : talkers) t.join();
  EXPECT_EQ(answered, 20);
  for (int i = 0; i < 100 && server_->openConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->openConnections(), 0u);
}

// Out of descriptors, accepting pauses instead of spinning on a listen queue
// it cannot drain, and resumes once descriptors are free again.
TEST_F(RequestServerTest, DescriptorExhaustionPausesAcceptingWithoutSpinning) {
  serve();
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low = original;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client's socket exists before the descriptors run out, and connects
  // only after: the server, in this same process, can then not accept it
  // (nor be half-way through deciding it) until descriptors are free again.
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  std::vector<UniqueFd> hog;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    hog.push_back(std::move(fd));
  }
  const sockaddr_un address = addressOf();
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(500ms);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), 150ms) << "the loop spins while it cannot accept";
  hog.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_EQ(readUntilClosed(client.get(), 3s).first, kGreeting);
}

}  // namespace
}  // namespace zelkakiv::ipc
