// The daemon stays responsive under the loads an attacker or a busy desktop
// puts on it: a flood of unsigned connections, peers from a namespace that
// holds many mounts, and many large batches at once. Each time a legitimate
// ping is answered within the client's own time limit and a legitimate batch
// is served, both by the real client under the manager application. Nothing
// here is timed: how fast is measured in bench/.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/helper_contract.h"
#include "tests/daemon/attacker.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

const std::string kInstalled = "/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3";

class Responsiveness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kInstalled);
  }
  void TearDown() override { removeAll(kInstalled); }

  static void expectServed() {
    const Finished ping = run(underManager(clientCommand({"ping"})));
    EXPECT_EQ(ping.out, "ZelKaKivHelper alive\n") << ping.err;
    const std::string batch = userBatchFile(
        "served.json",
        {{{"op", "copyBundle"}, {"source", userBundle("served.vst3", "served")}, {"destination", kInstalled}}});
    const Finished served = run(underManager(clientCommand({"batch", batch})));
    EXPECT_EQ(served.status, 0) << served.out << served.err;
    struct stat st {};
    EXPECT_EQ(::lstat((kInstalled + "/Contents/Info.plist").c_str(), &st), 0);
    removeAll(kInstalled);
  }
};

// 2,000 connections of an unsigned process, held open: each has to be
// decided, and none holds up the others.
TEST_F(Responsiveness, APingAndABatchAreServedWhileTwoThousandUnsignedConnectionsAreOpen) {
  Daemon daemon;
  constexpr int kConnections = 2000;
  Attacker flood([](int ready) { holdConnections(ready, kConnections); });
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
    Attacker namespaced([&](int ready) { peersFromDeepMountStack(ready, stack, kMounts, peer, 50); });
    ASSERT_TRUE(namespaced.started());
    expectServed();
  }
}

// Many signed clients sending the largest batches at once: the daemon holds a
// bounded number of them, the rest wait their turn, and every one is
// answered, as is a ping and a small batch sent meanwhile.
TEST_F(Responsiveness, ManyLargestBatchesAtOnceAreAllAnsweredWhileOthersAreServed) {
  constexpr int kBatches = 8;  // four times what the request budget lets in at once
  Daemon daemon;
  OperationBatch large;
  const std::string longName = "/Library/Audio/Plug-Ins/VST3/" + std::string(7'800, 'n') + ".vst3";
  for (std::size_t i = 0; i < kMaxBatchRecords; ++i) large.push_back({{"op", "removeBundle"}, {"path", longName}});
  const std::string file = userBatchFile("large.json", large);
  std::vector<Started> senders;
  // Served one after another, they may take minutes on a busy machine under a
  // sanitizer: each waits as long as the real client waits for a batch.
  for (int i = 0; i < kBatches; ++i) {
    senders.push_back(launch(underManager(peerCommand({"--patience", "600", "runBatch", file}))));
  }
  expectServed();
  for (int i = 0; i < kBatches; ++i) {
    SCOPED_TRACE("batch " + std::to_string(i));
    EXPECT_EQ(senders[static_cast<std::size_t>(i)].wait(600s), 0) << senders[static_cast<std::size_t>(i)].err();
    EXPECT_THAT(senders[static_cast<std::size_t>(i)].out(), ::testing::StartsWith("replied {"));
  }
}

}  // namespace
}  // namespace zelkakiv::test
