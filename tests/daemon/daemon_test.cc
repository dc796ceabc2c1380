// The real helper in daemon mode, in the root sandbox: the request channel
// end to end, with the signed test peer as the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::testing {
namespace {

const std::string kPing = "replied " + Wire::encodeTextReply("ZelKaKivHelper alive");
const std::string kVersion = "replied " + Wire::encodeTextReply("2.0.13");

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_SANDBOX(); }
};

TEST_F(DaemonTest, AnswersPingAndVersion) {
  JournalCapture journal;
  Daemon daemon;
  const Finished ping = run(peerCommand({"ping"}));
  EXPECT_EQ(ping.out, kPing + "\n") << ping.err;
  const Finished version = run(peerCommand({"version"}));
  EXPECT_EQ(version.out, kVersion + "\n") << version.err;
  EXPECT_THAT(journal.messages(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zelkakiv::testing
