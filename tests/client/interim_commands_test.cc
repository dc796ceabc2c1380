// The commands that do not call the helper, as they answer until the service
// manager and the window list are wired in: the helper's service and the
// settings window are never found.
#include <gtest/gtest.h>

#include "tests/client/client_process.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::testing {
namespace {

TEST(InterimCommands, AnswerAsIfNeitherTheServiceNorTheWindowCanBeFound) {
  ASSERT_SANDBOX();
  struct Case {
    std::string subcommand;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"status", "notFound\n", "", 0},
      {"register", "notFound\n",
       "register failed: org.freedesktop.systemd1.NoSuchUnit -2 the helper's service is not installed\n", 5},
      {"unregister", "notFound\n", "unregister failed: the helper's service is not installed\n", 0},
      {"open-login-items", "ok\n", "", 0},
      {"settings-window", "{}\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    const ProgramRun run = runClient({c.subcommand});
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace zelkakiv::testing
