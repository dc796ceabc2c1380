// The judgement of a running process, against real processes started as
// another user: what passes, and each way of failing, with its reason.
#include "platform/process/running_code.h"

#include "platform/process/process_integrity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/daemon/daemon_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::process {
namespace {

using namespace zelkakiv::test;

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
  // The peer names itself: under a tracer it is not the process started.
  const pid_t pid = std::stoi(peer.process.waitForLine("idle ").substr(5));
  ProcessHandle handle = ProcessHandle::open(pid);
  peer.code = RunningCode::forToken(tokenOf(handle));
  return peer;
}

TEST(RunningCode, TheSignedPeerIsValid) {
  ASSERT_SANDBOX();
  IdlePeer peer = idle(peerCommand({"idle"}));
  ASSERT_TRUE(peer.code);
  EXPECT_EQ(peer.code->validityProblem(clientRequirement()), std::nullopt);
}

TEST(RunningCode, ADumpableProcessIsNot) {
  ASSERT_SANDBOX();
  Started sleeper = launch(Launch({"/bin/sleep", "30"}));
  // Wait until the child is sleep, not the test's fork of itself (which,
  // having changed its user, is not dumpable).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<std::string> problem;
  do {
    std::this_thread::sleep_for(5ms);
    problem = integrityProblem(ProcessHandle::open(sleeper.pid()));
  } while ((!problem || problem->find("dumpable") == std::string::npos) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(problem, std::optional<std::string>("the process is dumpable"));
}

// Each thread can be traced on its own: one traced thread beside an untraced
// leader is enough.
TEST(RunningCode, ATracedThreadBesideTheLeaderIsFound) {
  ASSERT_SANDBOX();
  IdlePeer peer = idle(peerCommand({"--thread", "idle"}));
  ASSERT_TRUE(peer.code);
  EXPECT_EQ(peer.code->validityProblem(clientRequirement()), std::nullopt);
  const pid_t pid = peer.code->process().pid();
  pid_t second = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    if (tid != pid) second = tid;
  }
  ASSERT_NE(second, 0);
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, second, nullptr, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(peer.code->validityProblem(clientRequirement()), std::optional<std::string>("the process is traced"));
  // Detaching needs the thread stopped.
  ::ptrace(PTRACE_INTERRUPT, second, nullptr, nullptr);
  int status = 0;
  ::waitpid(second, &status, __WALL);
  ::ptrace(PTRACE_DETACH, second, nullptr, nullptr);
}

class Impostors : public ::testing::TestWithParam<Impostor> {};

TEST_P(Impostors, AreInvalidForTheirReason) {
  ASSERT_SANDBOX();
  IdlePeer peer = idle(GetParam().launch);
  ASSERT_TRUE(peer.code) << peer.process.err();
  const std::optional<std::string> problem = peer.code->validityProblem(clientRequirement());
  ASSERT_TRUE(problem);
  EXPECT_THAT(*problem, ::testing::HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Cases, Impostors, ::testing::ValuesIn(impostors({"idle"})),
                         [](const auto& test) { return caseName(test.param.name); });

}  // namespace
}  // namespace zelkakiv::process
