// Why a peer is refused: the one journal entry's fields, written without ever
// holding up the daemon and rate-limited per peer user, and
// `zelkakiv-helper --check-peer PID`. The real helper runs as root in the
// sandbox; peers run as uid 65534.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/daemon/daemon_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

constexpr std::size_t kBurst = 10;

std::string field(const JournalCapture::Record& record, const std::string& name) {
  const auto found = record.find(name);
  return found == record.end() ? "" : found->second;
}

class PeerReasons : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_SANDBOX(); }
};

TEST_F(PeerReasons, ARefusedConnectionSaysWhoAndWhyWithoutThePeersOwnBytes) {
  JournalCapture journal;
  Daemon daemon;
  const std::string strange = "/private/tmp/zk peer\nwith \x1b[31m";
  Launch copy(peerCommand({"ping"}));
  copy.argv[0] = strange;
  const std::string original = fixturePath("zk-test-peer");
  // The user's own copy of the signed program, under a name of its choice.
  copy.beforeExec = [original, strange] {
    std::ifstream in(original, std::ios::binary);
    std::ofstream out(strange, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!in || !out || ::chmod(strange.c_str(), 0755) != 0) _exit(124);
  };
  Started peer = launch(copy);
  peer.wait();
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(field(records[0], "MESSAGE"), "Rejected XPC peer signature");
  EXPECT_EQ(field(records[0], "ZELKAKIV_GATE"), "connection");
  EXPECT_EQ(field(records[0], "ZELKAKIV_PEER_UID"), "65534");
  EXPECT_EQ(field(records[0], "ZELKAKIV_PEER_PID"), std::to_string(peer.pid()));
  EXPECT_FALSE(field(records[0], "ZELKAKIV_CHECK").empty());
  EXPECT_FALSE(field(records[0], "ZELKAKIV_REASON").empty());
  const std::string exe = field(records[0], "ZELKAKIV_PEER_EXE");
  EXPECT_EQ(exe.find_first_of("\n\x1b"), std::string::npos) << exe;
  ::unlink(strange.c_str());
}

TEST_F(PeerReasons, AGateRefusalNamesTheGateAndTheCheck) {
  JournalCapture journal;
  Daemon daemon;
  run(peerCommand({"selfTerminate"}));
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(field(records[0], "ZELKAKIV_GATE"), "authorizeRestart");
  EXPECT_EQ(field(records[0], "ZELKAKIV_CHECK"), "ticket");
  EXPECT_EQ(field(records[0], "ZELKAKIV_PEER_EXE"), fixturePath("zk-test-peer"));
}

// A flood from one user leaves a bounded number of entries and one summary of
// the rest, written once the user's window has passed.
TEST_F(PeerReasons, RefusalsAreRateLimitedPerUserWithASummaryOfWhatWasHeldBack) {
  JournalCapture journal;
  Daemon daemon;
  const std::size_t flood = kBurst + 7;
  for (std::size_t i = 0; i < flood; ++i) run(peerCommand({"ping"}, "zk-test-peer-unsigned"));
  EXPECT_EQ(journal.records().size(), kBurst);
  // Another user is not held back by the first one's flood.
  Launch other(peerCommand({"ping"}, "zk-test-peer-unsigned"));
  other.user = 65533;
  run(other);
  EXPECT_EQ(journal.records().size(), kBurst + 1);
  // After the window, the next refusal brings the summary with it.
  std::this_thread::sleep_for(11s);
  run(peerCommand({"ping"}, "zk-test-peer-unsigned"));
  std::vector<std::string> suppressed;
  for (const auto& record : journal.records()) {
    EXPECT_EQ(field(record, "MESSAGE"), "Rejected XPC peer signature");
    if (!field(record, "ZELKAKIV_SUPPRESSED").empty()) {
      suppressed.push_back(field(record, "ZELKAKIV_PEER_UID") + ":" + field(record, "ZELKAKIV_SUPPRESSED"));
    }
  }
  EXPECT_THAT(suppressed, ::testing::ElementsAre("65534:" + std::to_string(flood - kBurst)));
}

// The journal's socket is full and nobody reads it: refusals are lost, the
// daemon never waits for them, and keeps answering the real client.
TEST_F(PeerReasons, AJournalThatDoesNotReadNeverHoldsUpTheDaemon) {
  JournalCapture journal;  // bound, never read until the end
  ASSERT_GT(journal.fillUp(), 0u);
  Daemon daemon;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(run(peerCommand({"ping"}, "zk-test-peer-unsigned")).out, ::testing::StartsWith("refused:"));
    EXPECT_EQ(run(underManager(clientCommand({"ping"}))).out, "ZelKaKivHelper alive\n");
  }
}

Finished checkPeer(pid_t pid) {
  Launch check({buildDir() + "/bin/zelkakiv-helper", "--check-peer", std::to_string(pid)});
  check.user = std::nullopt;
  return run(check);
}

TEST_F(PeerReasons, CheckPeerGivesEveryVerdictAndExitsZeroOnlyWhenABatchWouldBeAllowed) {
  Daemon daemon;  // the manager attests to it
  Started manager = launch(underManager(peerCommand({"idle"}), "zk-manager-app", /*stay=*/true));
  const pid_t child = std::stoi(manager.waitForLine("idle ").substr(5));
  const Finished underManager = checkPeer(child);
  EXPECT_EQ(underManager.status, 0) << underManager.out;
  EXPECT_THAT(underManager.out, ::testing::HasSubstr("authorize: allowed\n"));
  EXPECT_THAT(underManager.out, ::testing::HasSubstr("start proof: ok\n"));

  Started alone = launch(peerCommand({"idle"}));
  const pid_t lonely = std::stoi(alone.waitForLine("idle ").substr(5));
  const Finished fromTest = checkPeer(lonely);
  EXPECT_EQ(fromTest.status, 1) << fromTest.out;
  EXPECT_THAT(fromTest.out, ::testing::HasSubstr("connection (signed client, untouched, started cleanly): ok\n"));
  EXPECT_THAT(fromTest.out, ::testing::HasSubstr("authorize: refused\n"));

  Started unsigned_ = launch(peerCommand({"idle"}, "zk-test-peer-unsigned"));
  const pid_t stranger = std::stoi(unsigned_.waitForLine("idle ").substr(5));
  const Finished unsignedCheck = checkPeer(stranger);
  EXPECT_EQ(unsignedCheck.status, 1);
  EXPECT_THAT(unsignedCheck.out, ::testing::HasSubstr("refused: the executable does not satisfy the requirement"));

  for (Started* started : {&alone, &unsigned_}) started->signal(SIGKILL);
  manager.signal(SIGUSR1);
  manager.wait();
  killAnnouncedChildren(manager);
}

}  // namespace
}  // namespace zelkakiv::test
