// The daemon stays responsive under the loads an attacker or a busy desktop
// puts on it: a flood of unsigned connections, peers from a namespace that
// holds many mounts, and many large batches at once. Each time a legitimate
// ping is answered within the client's own time limit and a legitimate batch
// is served. Nothing here is timed: how fast is measured in bench/.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "shared/helper_contract.h"
#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

const std::string kSocket(Wire::kSocketPath);
const std::string kPing = "replied " + Wire::encodeTextReply("ZelKaKivHelper alive") + "\n";
const std::string kSucceeded = "replied " + Wire::encodeStatusReply({0, ""}) + "\n";
const std::string kInstalled = "/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3";

int connectToDaemon() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kSocket.data(), kSocket.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A process of the unprivileged user doing `attack` while the test goes on;
// it says "ready" once the load is under way, and ends when told to.
class Attacker {
 public:
  explicit Attacker(const std::function<void(int ready)>& attack) {
    int ready[2];
    int done[2];
    check(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(done, O_CLOEXEC) == 0, "pipes");
    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(254);
      attack(ready[1]);
      char byte = 0;
      [[maybe_unused]] const ssize_t n = ::read(done[0], &byte, 1);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    ready_.reset(ready[0]);
    done_.reset(done[1]);
  }
  ~Attacker() {
    done_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Waits until the attack is under way; false when it could not start.
  bool started() const {
    char byte = 0;
    return ::read(ready_.get(), &byte, 1) == 1 && byte == 'r';
  }

 private:
  pid_t pid_ = -1;
  UniqueFd ready_;
  UniqueFd done_;
};

void sayReady(int fd, bool ok) {
  const char byte = ok ? 'r' : 'x';
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

class Responsiveness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kInstalled);
  }
  void TearDown() override { removeAll(kInstalled); }

  static void expectServed() {
    EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
    const std::string batch = userBatchFile(
        "served.json",
        {{{"op", "copyBundle"}, {"source", userBundle("served.vst3", "served")}, {"destination", kInstalled}}});
    EXPECT_EQ(run(underManager(peerCommand({"runBatch", batch}))).out, kSucceeded);
    removeAll(kInstalled);
  }
};

// 2,000 connections of an unsigned process, held open: each has to be
// decided, and none holds up the others.
TEST_F(Responsiveness, APingAndABatchAreServedWhileTwoThousandUnsignedConnectionsAreOpen) {
  Daemon daemon;
  constexpr int kConnections = 2000;
  Attacker flood([](int ready) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> open;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = connectToDaemon();
      if (fd < 0) break;
      open.push_back(fd);
      if (i == kConnections / 4) sayReady(ready, true);
    }
    if (open.size() <= kConnections / 4) sayReady(ready, false);
  });
  ASSERT_TRUE(flood.started());
  expectServed();
}

// Peers from a user and mount namespace of their own holding a deep stack of
// mounts: each is refused, and judging them reads no whole mount table.
TEST_F(Responsiveness, APingAndABatchAreServedWhilePeersComeFromANamespaceWithManyMounts) {
  constexpr int kMounts = 2000;
  for (const bool olderKernelPaths : {false, true}) {
    SCOPED_TRACE(olderKernelPaths ? "mounts found in mountinfo" : "mounts looked up by statmount");
    std::vector<std::string> environment;
    if (olderKernelPaths) environment.push_back("ZELKAKIV_OLDER_KERNEL_PATHS=1");
    Daemon daemon(Daemon::Start::direct, environment);
    const std::string stack = "/private/tmp/zk-stack";
    makeDirectory(stack, 0777);
    const std::vector<std::string> peer = peerCommand({"ping"});
    Attacker namespaced([&](int ready) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return sayReady(ready, false);
      for (int i = 0; i < kMounts; ++i) {
        if (::mount("none", stack.c_str(), "tmpfs", 0, "size=4k") != 0) return sayReady(ready, false);
      }
      sayReady(ready, true);
      for (int i = 0; i < 50; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
          std::vector<char*> argv;
          for (const std::string& part : peer) argv.push_back(const_cast<char*>(part.c_str()));
          argv.push_back(nullptr);
          const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          ::dup2(null, 1);
          ::dup2(null, 2);
          ::execv(argv[0], argv.data());
          _exit(127);
        }
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
      }
    });
    ASSERT_TRUE(namespaced.started());
    expectServed();
  }
}

// Many signed clients sending the largest batches at once: the daemon holds a
// bounded number of them, the rest wait their turn, and every one is
// answered, as is a ping and a small batch sent meanwhile.
TEST_F(Responsiveness, ManyLargestBatchesAtOnceAreAllAnsweredWhileOthersAreServed) {
  constexpr int kBatches = 24;
  Daemon daemon;
  OperationBatch large;
  const std::string longName = "/Library/Audio/Plug-Ins/VST3/" + std::string(7'800, 'n') + ".vst3";
  for (std::size_t i = 0; i < kMaxBatchRecords; ++i) large.push_back({{"op", "removeBundle"}, {"path", longName}});
  const std::string file = userBatchFile("large.json", large);
  std::vector<Started> senders;
  for (int i = 0; i < kBatches; ++i) senders.push_back(launch(underManager(peerCommand({"runBatch", file}))));
  expectServed();
  for (int i = 0; i < kBatches; ++i) {
    SCOPED_TRACE("batch " + std::to_string(i));
    EXPECT_EQ(senders[static_cast<std::size_t>(i)].wait(), 0) << senders[static_cast<std::size_t>(i)].err();
    EXPECT_THAT(senders[static_cast<std::size_t>(i)].out(), ::testing::StartsWith("replied {"));
  }
}

}  // namespace
}  // namespace zelkakiv::test
