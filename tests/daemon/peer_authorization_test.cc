// Who the daemon admits, and when it acts for whom: the signed test peer run
// by the signed manager application, every way of being someone else at
// connection, and every way of stopping being the right process afterwards.
// The real helper runs as root in the sandbox; peers run as uid 65534.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

const std::string kMarker = "KIV_HELPER_SECURITY_REJECTED: ";
const std::string kVst3 = "/Library/Audio/Plug-Ins/VST3";
const std::string kInstalled = kVst3 + "/ZelKa Reverb.vst3";

std::string statusReply(std::int32_t status, const std::string& message) {
  return "replied " + Wire::encodeStatusReply({status, message}) + "\n";
}
const std::string kSucceeded = statusReply(0, "");
const std::string kMutationRefused = statusReply(-1, kMarker + "mutation requires the signed current Kiv main process");
const std::string kGranted = "replied " + Wire::encodeGrantedReply(true) + "\n";
const std::string kNotGranted = "replied " + Wire::encodeGrantedReply(false) + "\n";
const std::string kPing = "replied " + Wire::encodeTextReply("ZelKaKivHelper alive") + "\n";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class PeerAuthorization : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kInstalled);
  }
  void TearDown() override { removeAll(kInstalled); }

  // A batch that installs a freshly signed bundle, as the user's file.
  static std::string installBatch(const std::string& label) {
    const std::string bundle = userBundle(label + ".vst3", label);
    return userBatchFile(label + ".json", {{{"op", "copyBundle"}, {"source", bundle}, {"destination", kInstalled}}});
  }
};

// --- at connection -----------------------------------------------------------

class Impostors : public PeerAuthorization, public ::testing::WithParamInterface<Impostor> {};

TEST_P(Impostors, AreRefusedAtConnectionWithOneLogEntry) {
  JournalCapture journal;
  Daemon daemon;
  const Finished refused = run(GetParam().launch);
  EXPECT_THAT(refused.out, ::testing::StartsWith("refused:")) << refused.err;
  EXPECT_THAT(journal.messages(), ::testing::ElementsAre("Rejected XPC peer signature"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Impostors, ::testing::ValuesIn(impostors({"ping"})),
                         [](const auto& test) { return caseName(test.param.name); });

TEST_F(PeerAuthorization, TheLogEntryIsAnErrorOfTheHelpersSubsystemAndCategory) {
  JournalCapture journal;
  Daemon daemon;
  run(peerCommand({"ping"}, "zk-test-peer-unsigned"));
  const auto records = journal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("MESSAGE"), "Rejected XPC peer signature");
  EXPECT_EQ(records[0].at("PRIORITY"), "3");
  EXPECT_EQ(records[0].at("SYSLOG_IDENTIFIER"), "com.zelkaaudio.kiv.helper");
  EXPECT_EQ(records[0].at("ZELKAKIV_SUBSYSTEM"), "com.zelkaaudio.kiv.helper");
  EXPECT_EQ(records[0].at("ZELKAKIV_CATEGORY"), "main");
}

// A process can write its request before it executes the signed client; the
// bytes then wait in the connection when the helper decides it. The helper is
// held still until the signed program runs, so the decision sees exactly that.
TEST_F(PeerAuthorization, BytesWrittenBeforeTheSignedPeerRanAreRefusedWithoutALogEntry) {
  JournalCapture journal;
  Daemon daemon;
  ::kill(daemon.pid(), SIGSTOP);
  Launch writeThenExec(peerCommand({"--fd", "3", "ping"}));
  writeThenExec.beforeExec = [] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, Wire::kSocketPath.data(), Wire::kSocketPath.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(124);
    const std::string request = Wire::encodeRequest({});
    const auto header = Wire::frameHeader(static_cast<std::uint32_t>(request.size()));
    if (::write(fd, header.data(), header.size()) != 4 ||
        ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) || ::dup2(fd, 3) != 3) {
      _exit(124);
    }
  };
  Started peer = launch(writeThenExec);
  // The signed program is running once /proc shows it as the executable.
  const std::string signedPeer = fixturePath("zk-test-peer");
  for (int i = 0; i < 2000; ++i) {
    std::error_code ignored;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid()) + "/exe", ignored) == signedPeer) break;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  ::kill(daemon.pid(), SIGCONT);
  EXPECT_EQ(peer.wait(), 3);
  EXPECT_THAT(peer.out(), ::testing::StartsWith("refused:"));
  EXPECT_THAT(journal.messages(), ::testing::IsEmpty());
}

TEST_F(PeerAuthorization, AMessageFromAProcessThatWasHandedTheConnectionIsDropped) {
  Daemon daemon;
  const Finished handedOn = run(underManager(peerCommand({"--send-from-child", "ping"})));
  EXPECT_EQ(handedOn.out, "interrupted: no reply\n");
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
}

// A container manager (systemd-nspawn, Docker's and Podman's default profiles)
// runs everything inside under a seccomp filter it installed as root, without
// no_new_privs. That filter is the platform's: the manager's client and
// application under it are served, at connection and at the gates.
TEST_F(PeerAuthorization, UnderAFilterRootInstalledWithoutNoNewPrivsPeersAreServed) {
  JournalCapture journal;
  Daemon daemon;
  const Finished ping = run(underRootsSeccompFilter(peerCommand({"ping"})));
  EXPECT_EQ(ping.out, kPing) << ping.err;
  const Finished installed =
      run(underRootsSeccompFilter(underManager(peerCommand({"runBatch", installBatch("container")}))));
  EXPECT_EQ(installed.out, kSucceeded) << installed.err;
  EXPECT_TRUE(exists(kInstalled + "/Contents/Info.plist"));
  EXPECT_THAT(journal.messages(), ::testing::IsEmpty());
}

// --- the gates -----------------------------------------------------------------

TEST_F(PeerAuthorization, UnderTheManagerABatchInstallsASignedBundle) {
  Daemon daemon;
  const Finished installed = run(underManager(peerCommand({"runBatch", installBatch("under-manager")})));
  EXPECT_EQ(installed.out, kSucceeded) << installed.err;
  EXPECT_TRUE(exists(kInstalled + "/Contents/Info.plist"));
}

// The package is copied with the peer's rights from its very first open: in a
// directory of another user that the peer may search (and perhaps not list),
// the package is installed exactly when the peer itself could read it. Root
// could read every one of them.
TEST_F(PeerAuthorization, APackageIsReadWithThePeersRightsFromItsFirstOpen) {
  constexpr uid_t kOtherUser = 4343;
  const std::string area = "/private/tmp/zk-other-user";
  const std::string package = area + "/Other.pkg";
  struct Case {
    const char* name;
    mode_t directoryMode;
    mode_t packageMode;
    std::string reply;
  };
  const Case cases[] = {
      {"another user's 0600 package", 0755, 0600,
       statusReply(-1, kMarker + "[op 0] cannot open copy source file: Permission denied")},
      {"another user's 0600 package in a directory the peer may only search", 0711, 0600,
       statusReply(-1, kMarker + "[op 0] cannot open copy source file: Permission denied")},
      {"a readable package in a directory the peer may only search", 0711, 0644, kSucceeded},
  };
  Daemon daemon;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeAll(area);
    makeDirectory(area, c.directoryMode, kOtherUser);
    writeFile(package, "xar!\x1c another user's package\n", c.packageMode);
    ASSERT_EQ(::chown(package.c_str(), kOtherUser, kOtherUser), 0);
    PackageTools tools(/*holdInstaller=*/false, /*recordRuns=*/"0");
    const Finished done = run(underManager(
        peerCommand({"runBatch", userBatchFile("other.json", {{{"op", "installPkg"}, {"path", package}}})})));
    EXPECT_EQ(done.out, c.reply) << done.err;
    EXPECT_EQ(exists(PackageTools::kRuns), c.reply == kSucceeded) << "whether the installer ran";
  }
  removeAll(area);
}

TEST_F(PeerAuthorization, FromAShellBothGatesAnswerFalse) {
  Daemon daemon;
  EXPECT_EQ(run(peerCommand({"runBatch", installBatch("from-shell")})).out, kMutationRefused);
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_EQ(run(peerCommand({"selfTerminate"})).out, kNotGranted);
  EXPECT_TRUE(daemon.process().running());
}

class OtherManagers : public PeerAuthorization, public ::testing::WithParamInterface<const char*> {};

// authorize wants the helper's own version; authorizeRestart only the signed
// manager with an information dictionary.
TEST_P(OtherManagers, MayRestartButNotChange) {
  Daemon daemon;
  EXPECT_EQ(run(underManager(peerCommand({"runBatch", installBatch("other-manager")}), GetParam())).out,
            kMutationRefused);
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_EQ(run(underManager(peerCommand({"selfTerminate"}), GetParam())).out, kGranted);
  EXPECT_EQ(daemon.process().wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, OtherManagers,
                         ::testing::Values("zk-manager-app-other-version", "zk-manager-app-no-version"),
                         [](const auto& test) { return caseName(test.param); });

TEST_F(PeerAuthorization, TheManagerQuittingMidBatchStopsItBeforeTheNextRecord) {
  Daemon daemon;
  PackageTools tools(/*holdInstaller=*/true);
  const std::string batch = userBatchFile(
      "quit.json", {{{"op", "installPkg"}, {"path", userPackage("quit.pkg")}},
                    {{"op", "copyBundle"}, {"source", userBundle("quit.vst3", "quit")}, {"destination", kInstalled}}});
  Started manager = launch(underManager(peerCommand({"runBatch", batch})));
  tools.waitUntilInstallerStarted();
  manager.signal(SIGUSR1);
  manager.wait();
  tools.release();
  // The peer, left behind, still gets its reply through the output it shares.
  EXPECT_EQ(manager.waitForLine("replied") + "\n",
            statusReply(-1, kMarker + "authorization expired before operation 1"));
  EXPECT_FALSE(exists(kInstalled));
}

// The signed peer connects, then executes another program that keeps the
// connection: its messages are still its own, but it is no longer the process
// admitted, and gets nothing, not even ping. The signed stand-in, not the real
// client, shows it: the real client executes no program at all, its
// connection is close-on-exec, and its user can neither attach to it (it is
// non-dumpable) nor load code into it, so only a client whose own code were
// faulty could do this.
TEST_F(PeerAuthorization, APeerThatExecutesAnotherProgramAfterAdmissionGetsNothing) {
  JournalCapture journal;
  Daemon daemon;
  const auto execThen = [](std::vector<std::string> request) {
    std::vector<std::string> command{"--connect-then-exec", fixturePath("zk-test-peer-unsigned"), "--fd", "3",
                                     "--greeted"};
    command.insert(command.end(), request.begin(), request.end());
    command.push_back("--");
    return underManager(peerCommand(command));
  };
  const std::vector<std::vector<std::string>> requests{
      {"ping"}, {"version"}, {"runBatch", installBatch("exec")}, {"selfTerminate"}};
  for (const auto& request : requests) EXPECT_EQ(run(execThen(request)).out, "interrupted: no reply\n") << request[0];
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_TRUE(daemon.process().running());
  const auto records = journal.records();
  ASSERT_EQ(records.size(), requests.size());
  for (const auto& record : records) {
    EXPECT_EQ(record.at("MESSAGE"), "Rejected XPC peer signature");
    EXPECT_EQ(record.at("ZELKAKIV_GATE"), "connection");
    EXPECT_EQ(record.at("ZELKAKIV_CHECK"), "identity");
  }
}

// A peer's requests wait behind a long batch; meanwhile the peer is replaced,
// under the same manager, by a process of the same program that the kernel
// gives the same pid. Only its pidfs identity tells it apart.
TEST_F(PeerAuthorization, APeerWhosePidIsReusedLosesBothGates) {
  Daemon daemon;
  PackageTools tools(/*holdInstaller=*/true);
  Started blocker = launch(underManager(peerCommand(
      {"runBatch", userBatchFile("blocker.json", {{{"op", "installPkg"}, {"path", userPackage("b.pkg")}}})})));
  tools.waitUntilInstallerStarted();

  const std::string batch = installBatch("reused");
  for (const std::vector<std::string>& request :
       {std::vector<std::string>{"runBatch", batch}, std::vector<std::string>{"selfTerminate"}}) {
    std::vector<std::string> arguments{"--close-after-send"};
    arguments.insert(arguments.end(), request.begin(), request.end());
    Started manager = launch(underManager(peerCommand(arguments), "zk-manager-app", /*stay=*/true));
    manager.waitForLine("sent");
    const pid_t victim = std::stoi(manager.waitForLine("child ", true).substr(6));
    ::kill(victim, SIGKILL);
    // The manager reaps it; then its pid is handed out again, to the
    // manager's next child. Other processes may take it first: try again.
    while (::kill(victim, 0) == 0) std::this_thread::sleep_for(1ms);
    const std::string announced = "child " + std::to_string(victim) + "\n";
    const auto announcements = [&] {
      const std::string err = manager.err();
      std::size_t count = 0;
      for (std::size_t at = err.find(announced); at != std::string::npos; at = err.find(announced, at + 1)) ++count;
      return count;
    };
    bool reused = false;
    for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
      const std::size_t before = manager.err().size();
      std::ofstream("/proc/sys/kernel/ns_last_pid") << victim - 1;
      manager.signal(SIGUSR2);
      while (manager.err().size() == before) std::this_thread::sleep_for(1ms);
      reused = announcements() == 2;
    }
    ASSERT_TRUE(reused);
    // The newcomer is the same signed program, as the same user, under the
    // same manager, once it runs.
    manager.waitForLine("idle " + std::to_string(victim));
    std::ifstream exe("/proc/" + std::to_string(victim) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(exe)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline, fixturePath("zk-test-peer") + std::string("\0idle\0", 6));
    manager.signal(SIGUSR1);
    killAnnouncedChildren(manager);
  }
  tools.release();
  EXPECT_EQ(blocker.wait(), 0);
  EXPECT_EQ(blocker.out(), kSucceeded);
  // Neither the batch nor the exit request was carried out for the newcomer.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_TRUE(daemon.process().running());
}

TEST_F(PeerAuthorization, TwoConnectionsHaveTheirOwnGatesAndTheirBatchesRunInTurn) {
  Daemon daemon;
  PackageTools tools(/*holdInstaller=*/true);
  Started underApp = launch(underManager(peerCommand(
      {"runBatch", userBatchFile("first.json", {{{"op", "installPkg"}, {"path", userPackage("f.pkg")}}})})));
  tools.waitUntilInstallerStarted();
  Started fromShell = launch(peerCommand({"runBatch", installBatch("second")}));
  // While the first batch runs, the second waits; ping is answered at once.
  EXPECT_EQ(run(peerCommand({"ping"})).out, kPing);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fromShell.out(), "");
  tools.release();
  EXPECT_EQ(underApp.wait(), 0);
  EXPECT_EQ(underApp.out(), kSucceeded);
  EXPECT_EQ(fromShell.wait(), 0);
  EXPECT_EQ(fromShell.out(), kMutationRefused);
  EXPECT_FALSE(exists(kInstalled));
}

}  // namespace
}  // namespace zelkakiv::test
