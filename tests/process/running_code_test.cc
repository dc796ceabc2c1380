// The judgement of a running process, against real processes started as
// another user: what passes, and each way of failing, with its reason.
#include "platform/process/running_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::process {
namespace {

using namespace zelkakiv::testing;

std::string clientRequirement() {
  return "anchor apple generic and identifier \"com.zelkaaudio.kiv.helper.client\" and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         std::string(ZELKAKIV_TEST_TEAM_ID) + "\"";
}

// The running code of an idle peer started as the user.
struct IdlePeer {
  Started process;
  std::optional<RunningCode> code;
};

IdlePeer idle(Launch how) {
  IdlePeer peer;
  peer.process = launch(how);
  peer.process.waitForLine("idle");
  ProcessHandle handle = ProcessHandle::open(peer.process.pid());
  peer.code = RunningCode::forToken(tokenOf(handle));
  return peer;
}

TEST(RunningCode, TheSignedPeerIsValid) {
  ASSERT_SANDBOX();
  IdlePeer peer = idle(peerCommand({"idle"}));
  ASSERT_TRUE(peer.code);
  EXPECT_EQ(peer.code->validityProblem(clientRequirement()), std::nullopt);
}

}  // namespace
}  // namespace zelkakiv::process
