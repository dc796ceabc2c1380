// The real helper in daemon mode, in the root sandbox: starting directly and
// by socket activation, ending on a granted exit request and starting again,
// the request channel's limits, and load: many clients at once, batches one
// at a time, a thousand refused peers, stalled peers. The signed test
// peer, run by the signed manager application as uid 65534, is the client.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/posix/unique_fd.h"
#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/abandoned_staging.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

const std::string kPing = "replied " + Wire::encodeTextReply("ZelKaKivHelper alive") + "\n";
const std::string kVersion = "replied " + Wire::encodeTextReply("2.0.13") + "\n";
const std::string kGranted = "replied " + Wire::encodeGrantedReply(true) + "\n";
const std::string kSucceeded = "replied " + Wire::encodeStatusReply({0, ""}) + "\n";
const std::string kSocket(Wire::kSocketPath);

std::string framed(std::string_view payload) {
  const auto header = Wire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload);
}

std::string header(std::uint32_t length) {
  const auto bytes = Wire::frameHeader(length);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_SANDBOX(); }
};

TEST_F(DaemonTest, AnswersPingAndVersionAndWritesNothingOnItsStreams) {
  JournalCapture journal;
  {
    Daemon daemon;
    EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
    EXPECT_EQ(run(underManager(peerCommand({"version"}))).out, kVersion);
    daemon.process().signal(SIGTERM);
    EXPECT_EQ(daemon.process().wait(), 0);
    EXPECT_EQ(daemon.process().out(), "");
    EXPECT_EQ(daemon.process().err(), "");
  }
  EXPECT_THAT(journal.messages(), ::testing::IsEmpty());
}

TEST_F(DaemonTest, ServesTheSocketItIsActivatedWithAndEndsOnAGrantedExitRequest) {
  Daemon daemon(Daemon::Start::activated);
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  EXPECT_EQ(run(peerCommand({"version"})).out, kVersion);
  EXPECT_EQ(run(underManager(peerCommand({"selfTerminate"}))).out, kGranted);
  EXPECT_EQ(daemon.process().wait(10s), 0);
}

TEST_F(DaemonTest, AfterAGrantedExitTheNextConnectionStartsItAgain) {
  Activator activator;
  EXPECT_EQ(run(underManager(peerCommand({"selfTerminate"}))).out, kGranted);
  EXPECT_EQ(activator.waitForExits(1), std::vector<int>{0});
  // The next client is served by a fresh helper, started for it.
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  EXPECT_EQ(activator.exits(), std::vector<int>{0});
}

TEST_F(DaemonTest, ReplacesAStaleSocketOrLinkWithoutFollowingIt) {
  prepareSocketDirectory();
  writeFile("/private/tmp/zk-link-target", "keep", 0644);
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "stale socket");
    ::unlink(kSocket.c_str());
    if (link) {
      ASSERT_EQ(::symlink("/private/tmp/zk-link-target", kSocket.c_str()), 0);
    } else {
      UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, kSocket.data(), kSocket.size());
      ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    Launch direct({buildDir() + "/bin/zelkakiv-helper"});
    direct.user = std::nullopt;
    Started helper = launch(direct);
    for (int i = 0; i < 2000 && run(peerCommand({"ping"})).out != kPing; ++i) std::this_thread::sleep_for(5ms);
    struct stat st {};
    ASSERT_EQ(::lstat(kSocket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(readFile("/private/tmp/zk-link-target"), "keep");
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait(), 0);
  }
}

struct BadFrame {
  std::string name;
  std::string bytes;
  bool fast;  // closed at once rather than after the request time
};

// A peer that breaks the channel's rules is cut off: at once when its frame
// is wrong, after the request time when it leaves the frame incomplete. The
// others are served meanwhile.
TEST_F(DaemonTest, ABadOrIncompleteRequestEndsItsConnectionWithinTheRequestTime) {
  const std::vector<BadFrame> cases = {
      {"nothing", "", false},
      {"half a header", std::string("\0\0", 2), false},
      {"a truncated frame", header(100) + "{\"method\"", false},
      {"an oversized frame", header(0xFFFFFFFF), true},
      {"a frame just above the cap", header(static_cast<std::uint32_t>(Wire::kMaxRequestFrameBytes + 1)), true},
      {"an empty frame", header(0), true},
      {"malformed JSON", framed("{\"method\":"), true},
      {"an unknown method", framed(R"({"method":"shutdown"})"), true},
      {"a bad type", framed(R"({"method":"installPkg","path":7})"), true},
      {"bytes after the object", framed(R"({"method":"ping"} x)"), true},
  };
  Daemon daemon;
  std::vector<Started> peers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string file = "/private/tmp/zk-raw-" + std::to_string(i);
    writeFile(file, cases[i].bytes, 0644);
    peers.push_back(launch(underManager(peerCommand({"--raw", file}))));
  }
  // Nobody waits for them.
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  // Compared with each other, never with a clock: a loaded machine delays
  // every peer alike, but only the request time holds back the slow ones.
  long slowest = -1;
  long quickestSlow = -1;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    peers[i].wait();
    const std::string out = peers[i].out();
    ASSERT_THAT(out, ::testing::StartsWith("closed after "));
    const long ms = std::stol(out.substr(13));
    if (cases[i].fast) {
      slowest = std::max(slowest, ms);
    } else if (quickestSlow < 0 || ms < quickestSlow) {
      quickestSlow = ms;
    }
  }
  EXPECT_LT(slowest, quickestSlow) << "a wrong frame waited as long as an incomplete one";
}

TEST_F(DaemonTest, OneRequestPerConnectionWhateverFollowsIt) {
  Daemon daemon;
  const std::string file = "/private/tmp/zk-raw-two";
  writeFile(file, framed(R"({"method":"ping"})") + framed(R"({"method":"version"})"), 0644);
  const std::string expected = framed(Wire::encodeTextReply("ZelKaKivHelper alive"));
  EXPECT_EQ(run(peerCommand({"--raw", file})).out, "replied-raw " + std::to_string(expected.size()) + " bytes\n");
}

// The daemon's descriptors once a few clients have been served, so that
// whatever it opens once is counted.
std::size_t settledDescriptors(const Daemon& daemon) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  // The last ping's connection may still be closing when its client has
  // already exited: the level at rest is the least seen for a while.
  std::size_t descriptors = daemon.descriptors();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    descriptors = std::min(descriptors, daemon.descriptors());
  }
  return descriptors;
}

// What each open descriptor of a process refers to, one per line.
std::string openDescriptors(pid_t pid) {
  std::string listing;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::error_code error;
    listing +=
        entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), error).string() + "\n";
  }
  return listing;
}

// Back to the descriptors it had; closing the last ones may trail the replies.
void expectDescriptorsBackTo(const Daemon& daemon, std::size_t settled) {
  std::size_t descriptors = 0;
  for (int i = 0; i < 400 && (descriptors = daemon.descriptors()) != settled; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(descriptors, settled) << openDescriptors(daemon.pid());
}

// Whether the daemon keeps memory for each round of `load`: a leak raises its
// resident memory by about the same amount after every round, while an
// allocator that warms up (its caches, a sanitizer's records of allocation
// sites) rises by less and less and a busy machine's scheduling only moves it
// about. So no fixed margin: the rounds go on until one ends no higher than
// before, or rises by at most half of what the first repeated round added; a
// daemon that never does so leaks.
// A sanitizer's allocator keeps growing per-thread caches and records of
// allocation sites for many rounds, so there resident memory says nothing
// about leaks: the load runs, and leaks are found by AddressSanitizer's own
// checker (and by this check in the plain build).
void expectNoGrowthOverRounds(const Daemon& daemon, const std::function<void()>& load) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  load();
  static_cast<void>(daemon);
  return;
#endif
  constexpr int kRounds = 6;
  load();  // what is allocated once, the first time
  std::vector<long> levels{daemon.residentKiB()};
  long firstRise = -1;
  for (int round = 1; round < kRounds; ++round) {
    load();
    levels.push_back(daemon.residentKiB());
    const long rise = levels.back() - levels[levels.size() - 2];
    if (rise <= 0) return;
    if (firstRise < 0) {
      firstRise = rise;
    } else if (rise * 2 <= firstRise) {
      return;
    }
  }
  std::string seen;
  for (const long level : levels) seen += " " + std::to_string(level);
  ADD_FAILURE() << "resident memory rose by as much after every round (KiB):" << seen;
}

// A sanitizer build holds freed memory back on purpose; here it must not.
std::vector<std::string> releasingMemory() {
  return {withSanitizerOption("ASAN_OPTIONS",
                              "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                              "allocator_release_to_os_interval_ms=0")};
}

// 200 clients at once: pings and version requests from a shell, batches from
// the manager application, and peers that connect, read the greeting and
// stall. Every one is answered (the stalled ones cut off after the request
// time), the batches run one at a time (the installer stand-in records when
// each run starts and ends), and the daemon is left as it was: its descriptors as before, and its memory
// no higher for serving them all again.
TEST_F(DaemonTest, TwoHundredClientsAtOnceAreAllAnsweredOneBatchAtATimeAndLeaveNothingBehind) {
  PackageTools tools(/*holdInstaller=*/false, /*recordRuns=*/"0.02");
  Daemon daemon(Daemon::Start::direct, releasingMemory());
  const std::size_t settled = settledDescriptors(daemon);

  constexpr int kClients = 200;
  const std::string silence = "/private/tmp/zk-raw-stall";
  writeFile(silence, "", 0644);
  const std::string batchFile = userBatchFile("load.json", {{{"op", "installPkg"}, {"path", userPackage("load.pkg")}}});
  enum class Kind { ping, version, batch, stall };
  const auto kindOf = [](int i) {
    switch (i % 10) {
      case 0:
      case 5:
        return Kind::batch;
      case 3:
        return Kind::stall;
      default:
        return i % 2 ? Kind::ping : Kind::version;
    }
  };
  const auto serveAll = [&] {
    std::vector<Started> clients;
    for (int i = 0; i < kClients; ++i) {
      switch (kindOf(i)) {
        case Kind::ping:
          clients.push_back(launch(peerCommand({"ping"})));
          break;
        case Kind::version:
          clients.push_back(launch(peerCommand({"version"})));
          break;
        case Kind::batch:
          clients.push_back(launch(underManager(peerCommand({"runBatch", batchFile}))));
          break;
        case Kind::stall:
          clients.push_back(launch(underManager(peerCommand({"--raw", silence}))));
          break;
      }
    }
    int batches = 0;
    for (int i = 0; i < kClients; ++i) {
      Started& client = clients[static_cast<std::size_t>(i)];
      SCOPED_TRACE("client " + std::to_string(i));
      // A peer cut off reports it with status 3.
      EXPECT_EQ(client.wait(), kindOf(i) == Kind::stall ? 3 : 0) << client.err();
      switch (kindOf(i)) {
        case Kind::ping:
          EXPECT_EQ(client.out(), kPing);
          break;
        case Kind::version:
          EXPECT_EQ(client.out(), kVersion);
          break;
        case Kind::batch:
          EXPECT_EQ(client.out(), kSucceeded);
          ++batches;
          break;
        case Kind::stall:
          EXPECT_THAT(client.out(), ::testing::StartsWith("closed after "));
          break;
      }
    }

    std::vector<std::pair<long long, long long>> runs;
    std::istringstream lines(readFile(PackageTools::kRuns));
    for (long long start = 0, end = 0; lines >> start >> end;) runs.emplace_back(start, end);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(batches));
    std::sort(runs.begin(), runs.end());
    for (std::size_t i = 1; i < runs.size(); ++i) {
      EXPECT_GE(runs[i].first, runs[i - 1].second) << "installer run " << i << " began before run " << i - 1 << " ended";
    }
    EXPECT_EQ(::truncate(PackageTools::kRuns, 0), 0);
  };
  expectNoGrowthOverRounds(daemon, serveAll);
  expectDescriptorsBackTo(daemon, settled);
}

// `count` connections in a row from one unsigned process of the user, each
// waiting until the daemon has closed it; the number refused (closed before a
// byte came), or a negative number when a connection could not be made.
int refusedConnections(int count) {
  return runAs([count] {
    int refused = 0;
    for (int i = 0; i < count; ++i) {
      UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, kSocket.data(), kSocket.size());
      if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 255;
      char byte = 0;
      if (::read(socket.get(), &byte, 1) == 0) ++refused;
    }
    return refused == count ? 0 : 1;
  });
}

// A thousand peers in a row that are not the signed client: each is refused
// at connection, and nothing of them stays behind in the daemon. (The first
// refusal opens the daemon's connection to the journal, which it keeps.)
TEST_F(DaemonTest, AThousandRefusedPeersInARowLeaveNothingBehind) {
  Daemon daemon(Daemon::Start::direct, releasingMemory());
  ASSERT_EQ(refusedConnections(1), 0);
  const std::size_t settled = settledDescriptors(daemon);
  expectNoGrowthOverRounds(daemon, [] {
    EXPECT_EQ(refusedConnections(1000), 0);
    EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  });
  expectDescriptorsBackTo(daemon, settled);
}

TEST_F(DaemonTest, APeerThatLeavesBeforeItsReplyStillHasItsWorkDone) {
  Daemon daemon;
  const std::string installed = "/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3";
  removeAll(installed);
  const std::string batch = userBatchFile(
      "leaving.json",
      {{{"op", "copyBundle"}, {"source", userBundle("leaving.vst3", "leaving")}, {"destination", installed}}});
  Started leaving = launch(underManager(peerCommand({"--close-after-send", "runBatch", batch}), "zk-manager-app",
                                        /*stay=*/true));
  leaving.waitForLine("sent");
  struct stat st {};
  for (int i = 0; i < 2000 && ::lstat((installed + "/Contents/Info.plist").c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(::lstat((installed + "/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  leaving.signal(SIGUSR1);
  killAnnouncedChildren(leaving);
  removeAll(installed);
}

// A staging directory left by a helper that died with a bundle taken out of
// its folder, as the next start finds it: the bundle as "removed", the record
// naming where it came from.
std::string abandonedStaging(const std::string& name, const std::string& folder, const std::string& bundle) {
  const std::string staging = "/private/var/db/.zelkakiv-helper." + name;
  makeDirectory(staging, 0700);
  check(::rename((folder + "/" + bundle).c_str(), (staging + "/removed").c_str()) == 0, "take out");
  recordTakenOut(staging, folder, bundle);
  return staging;
}

// Before its first batch, the daemon puts back what a helper that died took
// out of a folder; what cannot go back stays, with one journal entry saying
// where and why.
TEST_F(DaemonTest, RecoversAbandonedStagingBeforeItsFirstBatchAndLogsWhatStays) {
  const std::string folder = "/Library/Audio/Plug-Ins/VST3";
  makeDirectory(folder + "/ZelKa One.vst3/Contents", 0755);
  makeDirectory(folder + "/ZelKa Two.vst3/Contents", 0755);
  const std::string back = abandonedStaging("GoesBack", folder, "ZelKa One.vst3");
  const std::string stays = abandonedStaging("Stays001", folder, "ZelKa Two.vst3");
  makeDirectory(folder + "/ZelKa Two.vst3", 0755);  // the name was taken meanwhile

  JournalCapture journal;
  {
    Daemon daemon;
    EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
    const std::string batch =
        userBatchFile("after-recovery.json", {{{"op", "removeBundle"}, {"path", folder + "/ZelKa Missing.vst3"}}});
    EXPECT_EQ(run(underManager(peerCommand({"runBatch", batch}))).out,
              "replied " + Wire::encodeStatusReply({0, ""}) + "\n");
    daemon.process().signal(SIGTERM);
    EXPECT_EQ(daemon.process().wait(), 0);
    EXPECT_EQ(daemon.process().err(), "");
  }
  struct stat st {};
  EXPECT_EQ(::lstat((folder + "/ZelKa One.vst3/Contents").c_str(), &st), 0);
  EXPECT_NE(::lstat(back.c_str(), &st), 0);
  EXPECT_EQ(::lstat((stays + "/removed/Contents").c_str(), &st), 0);
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("MESSAGE"), "Staging recovery left an item in place");
  EXPECT_EQ(records[0].at("PRIORITY"), "4");
  EXPECT_EQ(records[0].at("ZELKAKIV_PATH"), stays + "/removed");
  EXPECT_THAT(records[0].at("ZELKAKIV_REASON"),
              ::testing::StartsWith("cannot go back to " + folder + "/ZelKa Two.vst3"));
  removeAll(stays);
  removeAll("/Library/Audio");
}

}  // namespace
}  // namespace zelkakiv::test
