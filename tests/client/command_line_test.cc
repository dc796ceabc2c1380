// The client's command line through the real program: the usage texts, exact
// and case-sensitive matching, and that the program is signed as the client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/client/client_process.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv::test {
namespace {

// Both texts are compared byte for byte with the client's standard error, so a change of wording,
// spacing or the final newline in the program must be made here as well.
const std::string kUsage =
    "usage: zelkakiv-xpc-client "
    "<status|register|unregister|ping|version|kick|open-login-items|settings-window|batch <file>>\n";
const std::string kBatchUsage = "usage: zelkakiv-xpc-client batch <file.json>\n";

TEST(ClientCommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
  ASSERT_SANDBOX();
  // The lengths pin the expected texts themselves: 44 visible characters and the newline make 45
  // for the batch line.
  ASSERT_EQ(kUsage.size(), 120u);
  ASSERT_EQ(kBatchUsage.size(), 45u);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty argument is not the same as no argument: it is looked up as a name and reported as
  // unknown, with nothing after the colon. "status " with its trailing space shows that arguments
  // are not trimmed.
  const Case cases[] = {
      {{}, kUsage},
      {{"batch"}, kBatchUsage},
      {{"STATUS"}, "unknown subcommand: STATUS\n"},
      {{"Ping", "x"}, "unknown subcommand: Ping\n"},
      {{""}, "unknown subcommand: \n"},
      {{"--help"}, "unknown subcommand: --help\n"},
      {{"-h"}, "unknown subcommand: -h\n"},
      {{"status "}, "unknown subcommand: status \n"},
      {{"batchx", "file.json"}, "unknown subcommand: batchx\n"},
      {{"help", "status"}, "unknown subcommand: help\n"},
  };
  for (const Case& c : cases) {
    // front() on an empty vector is undefined, so the case without arguments needs a label of its
    // own.
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : "[" + c.args.front() + "]");
    const ProgramRun run = runClient(c.args);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ClientCommandLine, FurtherArgumentsAreIgnored) {
  ASSERT_SANDBOX();
  for (const std::string subcommand : {"status", "settings-window", "open-login-items"}) {
    SCOPED_TRACE(subcommand);
    const ProgramRun alone = runClient({subcommand});
    const ProgramRun followed = runClient({subcommand, "extra", "--help"});
    EXPECT_EQ(followed.exitStatus, alone.exitStatus);
    EXPECT_EQ(followed.out, alone.out);
    EXPECT_EQ(followed.err, alone.err);
  }
}

TEST(ClientCommandLine, AReaderThatWentAwayDoesNotChangeTheExitStatus) {
  ASSERT_SANDBOX();
  int ends[2];
  // With the read end closed before the fork, no process holds a reader. dup2 clears close-on-exec
  // on the copy at standard output, so that one survives the exec.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const std::string program = clientPath();
  const pid_t child = ::fork();
  // An ignored SIGPIPE would be inherited across exec, so the default is restored: a client that
  // does not deal with the signal itself is then killed by its first write.
  if (child == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(program.c_str(), program.c_str(), "register", static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers inherited from the test
    // process.
    _exit(127);
  }
  ::close(ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(ClientProgram, IsSignedAsTheClientByTheMakersTeam) {
  // The clauses are joined by "and", so one zero exit status vouches for all of them.
  const std::string requirement =
      "anchor apple generic and identifier \"com.zelkaaudio.kiv.helper.client\" and "
      "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
      teamIdentifier() + "\"";
  const ProgramRun verify = runProgram(codesignTool(), {"verify", "--requirement", requirement, clientPath()});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;
  const ProgramRun display = runProgram(codesignTool(), {"display", clientPath()});
  EXPECT_NE(display.out.find("Identifier=com.zelkaaudio.kiv.helper.client\n"), std::string::npos) << display.out;
  EXPECT_NE(display.out.find("<key>CFBundleIdentifier</key>\n\t<string>com.zelkaaudio.kiv.helper.client</string>"),
            std::string::npos)
      << display.out;
}

}  // namespace
}  // namespace zelkakiv::test
