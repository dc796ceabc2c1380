// A clean start, proven by the kernel: the signed programs are installed
// set-group-ID to the build's member-less exec group, and the helper requires
// that group as the saved group of the client and of its parent. First, what
// the kernel itself does on this machine: it grants the group to a clean
// start and withholds it under an unprivileged tracer (even one that lets go
// at the exec), under no_new_privs, from a nosuid mount and in a user
// namespace. Then, that the helper refuses each such start, of the client and
// of the manager application. Everything runs as uid 65534 in the root
// sandbox, against the real helper.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

const std::string kNosuidDirectory = "/run/zk-exec-nosuid";
const std::string kPing = "replied " + Wire::encodeTextReply("ZelKaKivHelper alive") + "\n";
const std::string kGranted = "replied " + Wire::encodeGrantedReply(true) + "\n";
const std::string kNotGranted = "replied " + Wire::encodeGrantedReply(false) + "\n";

// The real, effective, saved and file-system groups of a process, as the
// kernel shows them to root in the initial namespaces.
std::vector<gid_t> groupsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Gid:")) continue;
    std::istringstream fields(line.substr(4));
    std::vector<gid_t> groups;
    for (unsigned long value = 0; fields >> value;) groups.push_back(static_cast<gid_t>(value));
    return groups;
  }
  return {};
}

// The signed peer's set-group-ID copy, also reachable through a nosuid bind
// mount of its directory (as is every other copy made so far).
std::string nosuidPeer() {
  const std::string peer = fixturePath("zk-test-peer");
  makeDirectory(kNosuidDirectory, 0755);
  ::umount2(kNosuidDirectory.c_str(), MNT_DETACH);
  if (::mount("/run/zk-exec", kNosuidDirectory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, kNosuidDirectory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID, nullptr) != 0) {
    throw std::runtime_error("cannot make the nosuid mount");
  }
  return kNosuidDirectory + "/zk-test-peer";
}

struct StartCase {
  std::string name;
  std::function<Launch()> launch;
  bool granted;
};
void PrintTo(const StartCase& start, std::ostream* out) { *out << start.name; }

std::vector<StartCase> startCases() {
  const auto idle = [](std::string peer = "") {
    return Launch(std::vector<std::string>{peer.empty() ? fixturePath("zk-test-peer") : peer, "idle"});
  };
  std::vector<StartCase> cases;
  cases.push_back({"clean", [=] { return idle(); }, true});
  cases.push_back({"under a tracer",
                   [=] {
                     Launch how = idle();
                     how.traced = true;
                     return how;
                   },
                   false});
  cases.push_back({"under a tracer that let go at the exec",
                   [=] {
                     Launch how = idle();
                     how.traced = true;
                     how.releasedAtExec = true;
                     return how;
                   },
                   false});
  cases.push_back({"with no_new_privs",
                   [=] {
                     Launch how = idle();
                     how.beforeExec = [] {
                       if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(124);
                     };
                     return how;
                   },
                   false});
  cases.push_back({"in a user namespace",
                   [=] {
                     Launch how = idle();
                     how.beforeExec = [] {
                       if (::unshare(CLONE_NEWUSER) != 0) _exit(124);
                     };
                     return how;
                   },
                   false});
  cases.push_back({"from a nosuid mount", [=] { return idle(nosuidPeer()); }, false});
  return cases;
}

class KernelStart : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override { ASSERT_SANDBOX(); }
};

TEST_P(KernelStart, GrantsTheExecGroupOnlyToACleanStart) {
  Started peer = launch(GetParam().launch());
  const std::string line = peer.waitForLine("idle ");
  const pid_t pid = static_cast<pid_t>(std::stol(line.substr(5)));
  const std::vector<gid_t> groups = groupsOf(pid);
  peer.signal(SIGKILL);
  peer.wait();
  ASSERT_EQ(groups.size(), 4u) << line;
  EXPECT_EQ(groups[0], 65534u);
  // The effective and file-system groups are given up at once in any case.
  EXPECT_EQ(groups[1], 65534u);
  EXPECT_EQ(groups[3], 65534u);
  EXPECT_EQ(groups[2] == execGroup(), GetParam().granted) << "saved group " << groups[2];
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelStart, ::testing::ValuesIn(startCases()),
                         [](const auto& test) { return caseName(test.param.name); });

class CleanStart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_SANDBOX(); }
};

TEST_F(CleanStart, TheExecGroupHasNoMembers) {
  std::ifstream groups("/etc/group");
  for (std::string line; std::getline(groups, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (fields.size() >= 3 && fields[2] == std::to_string(execGroup())) {
      EXPECT_TRUE(fields.size() < 4 || fields[3].empty()) << line;
    }
  }
  std::ifstream users("/etc/passwd");
  for (std::string line; std::getline(users, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (fields.size() >= 4) {
      EXPECT_NE(fields[3], std::to_string(execGroup())) << line;
    }
  }
}

TEST_F(CleanStart, TheHelperRefusesAClientNotStartedSetGroupId) {
  Daemon daemon;
  // Signed, root's and protected, but installed without the set-group-ID bit.
  const std::string plain = fixturePath("zk-test-peer") + "-plain";
  std::filesystem::copy_file(buildDir() + "/tests/fixtures/zk-test-peer", plain,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(plain.c_str(), 0755);
  EXPECT_THAT(run(Launch({plain, "ping"})).out, ::testing::StartsWith("refused:"));
  EXPECT_THAT(run(Launch({nosuidPeer(), "ping"})).out, ::testing::StartsWith("refused:"));
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
}

// The manager application started by a tracer of its user that lets go at
// the exec, or from a nosuid mount: its client starts cleanly and is
// admitted, but the manager may have been steered, so neither gate opens.
TEST_F(CleanStart, AManagerStartedUnderATracerOrFromANosuidMountOpensNoGate) {
  Daemon daemon;
  Launch steered(underManager(peerCommand({"selfTerminate"})));
  steered.traced = true;
  steered.releasedAtExec = true;
  EXPECT_EQ(run(steered).out, kNotGranted);
  std::vector<std::string> fromNosuid = underManager(peerCommand({"selfTerminate"}));
  nosuidPeer();
  fromNosuid[0] = kNosuidDirectory + "/zk-manager-app";
  EXPECT_EQ(run(Launch(fromNosuid)).out, kNotGranted);
  Launch noNewPrivs(underManager(peerCommand({"selfTerminate"})));
  noNewPrivs.beforeExec = [] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(124);
  };
  EXPECT_THAT(run(noNewPrivs).out, ::testing::StartsWith("refused:"));
  EXPECT_TRUE(daemon.process().running());
  EXPECT_EQ(run(underManager(peerCommand({"selfTerminate"}))).out, kGranted);
  EXPECT_EQ(daemon.process().wait(10s), 0);
}

}  // namespace
}  // namespace zelkakiv::test
