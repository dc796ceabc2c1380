// The client and the daemon end to end, in the root sandbox: the real
// zelkakiv-xpc-client, run as uid 65534 by the signed manager application
// fixture (or straight from a shell, which may ask but not change), against
// the real zelkakiv-helper started by socket activation as the system would
// start it. What the user sees is the client's output and exit status; what
// happened is the plug-in folder.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/wire_codec.h"
#include "tests/client/client_process.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
const std::string kMarker = "KIV_HELPER_SECURITY_REJECTED: ";
const std::string kVst3 = "/Library/Audio/Plug-Ins/VST3";
const std::string kInstalled = kVst3 + "/ZelKa Reverb.vst3";
const std::string kOtherInstalled = kVst3 + "/ZelKa Delay.vst3";
const std::string kLinks = "/private/tmp/zk-user-links";
const std::string kClosedInTmp = "/private/tmp/zk-root-only";      // root's, 0700
const std::string kClosedElsewhere = "/private/var/zk-root-only";  // root's, 0700, outside the input areas

enum class From { manager, shell };

// The client's own standard error: the manager fixture shares it with its
// child and announces that child there ("child <pid>").
std::string clientErr(const std::string& err) {
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("child ") && line.find_first_not_of("0123456789", 6) == std::string::npos) continue;
    kept += line + "\n";
  }
  return kept;
}

// The real client as the user, under the manager application or from a shell.
Finished client(const std::vector<std::string>& arguments, From from = From::manager) {
  // Installed set-group-ID to the exec group, as the package installs it.
  std::vector<std::string> command{setGroupCopy(clientPath())};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Finished finished = run(from == From::manager ? underManager(command) : Launch(command));
  finished.err = clientErr(finished.err);
  return finished;
}

struct Expected {
  int status;
  std::string out;
  std::string err;
};

void expectOutcome(const Finished& actual, const Expected& expected) {
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_EQ(actual.out, expected.out);
  EXPECT_EQ(actual.err, expected.err);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string installedMarker(const std::string& bundle) { return readFile(bundle + "/Contents/Resources/marker.txt"); }

OperationRecord copyRecord(const std::string& source, const std::string& destination) {
  return {{"op", "copyBundle"}, {"source", source}, {"destination", destination}};
}

class ClientAndDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    clean();
  }
  void TearDown() override { clean(); }
  static void clean() {
    for (const std::string& path : {std::string("/Library/Audio"), kLinks, kClosedInTmp, kClosedElsewhere}) {
      removeAll(path);
    }
  }
};

TEST_F(ClientAndDaemon, PingAndVersionAnswer) {
  Daemon daemon(Daemon::Start::activated);
  expectOutcome(client({"ping"}), {0, "ZelKaKivHelper alive\n", ""});
  expectOutcome(client({"version"}), {0, "2.0.13\n", ""});
}

// kick ends the daemon with status 0, and the next call is served by a
// helper started for it, as the service manager does.
TEST_F(ClientAndDaemon, KickEndsTheDaemonAndTheNextCallStartsItAgain) {
  Activator activator;
  expectOutcome(client({"kick"}), {0, "ok\n", ""});
  EXPECT_EQ(activator.waitForExits(1), std::vector<int>{0});
  expectOutcome(client({"ping"}), {0, "ZelKaKivHelper alive\n", ""});
  EXPECT_EQ(activator.exits(), std::vector<int>{0});
}

TEST_F(ClientAndDaemon, ABatchInstallsASignedBundle) {
  Daemon daemon(Daemon::Start::activated);
  const std::string batch = userBatchFile("install.json", {copyRecord(userBundle("install.vst3", "v1"), kInstalled)});
  expectOutcome(client({"batch", batch}), {0, "", ""});
  struct stat st {};
  ASSERT_EQ(::lstat((kInstalled + "/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(installedMarker(kInstalled), "v1\n");
}

// The second of three records fails: the first stays installed, the third is
// never tried, and the helper's message reaches the user.
TEST_F(ClientAndDaemon, ABatchStopsAtItsFirstFailureAndKeepsWhatWasDone) {
  Daemon daemon(Daemon::Start::activated);
  const std::string batch =
      userBatchFile("second-fails.json",
                    {copyRecord(userBundle("first.vst3", "first"), kInstalled), copyRecord("/etc", kOtherInstalled),
                     copyRecord(userBundle("third.vst3", "third"), kOtherInstalled)});
  expectOutcome(client({"batch", batch}),
                {4, "", kMarker + "[op 1] source must be inside the user temporary directory\n"});
  EXPECT_EQ(installedMarker(kInstalled), "first\n");
  EXPECT_FALSE(exists(kOtherInstalled));
}

// The largest batch file the client takes reaches the helper whole: the
// request the client makes of it fits what the helper reads.
TEST_F(ClientAndDaemon, TheLargestBatchFileTheClientTakesIsCarriedOut) {
  Daemon daemon(Daemon::Start::activated);
  OperationRecord record{{"op", "removeBundle"}, {"path", kInstalled}, {"note", ""}};
  const std::size_t unpadded = nlohmann::json(OperationBatch{record}).dump().size();
  record["note"] = std::string(Wire::kMaxBatchInputBytes - unpadded, 'x');
  const std::string batch = userBatchFile("largest.json", {record});
  ASSERT_EQ(fs::file_size(batch), Wire::kMaxBatchInputBytes);
  expectOutcome(client({"batch", batch}), {0, "", ""});
}

// The client passes any number of records on; the helper counts them.
TEST_F(ClientAndDaemon, TheHelperRefusesABatchOfNoneOrOfMoreThan512Records) {
  Daemon daemon(Daemon::Start::activated);
  const std::vector<std::pair<std::string, OperationBatch>> cases = {
      {"none", {}},
      {"513", OperationBatch(513, OperationRecord{{"op", "removeBundle"}, {"path", kInstalled}})},
  };
  for (const auto& [name, batch] : cases) {
    SCOPED_TRACE(name);
    expectOutcome(client({"batch", userBatchFile(name + ".json", batch)}),
                  {4, "", kMarker + "invalid operation count\n"});
  }
}

// The signed client started by anything but the manager application is
// served, but may change nothing: the refusal comes before the records are
// counted or read, and the daemon does not end on its request.
TEST_F(ClientAndDaemon, FromAShellTheClientIsAnsweredButMayChangeNothing) {
  Daemon daemon(Daemon::Start::activated);
  expectOutcome(client({"ping"}, From::shell), {0, "ZelKaKivHelper alive\n", ""});
  const std::string mutationRefused = kMarker + "mutation requires the signed current Kiv main process\n";
  const std::string install =
      userBatchFile("from-shell.json", {copyRecord(userBundle("from-shell.vst3", "shell"), kInstalled)});
  expectOutcome(client({"batch", install}, From::shell), {4, "", mutationRefused});
  expectOutcome(client({"batch", userBatchFile("empty.json", {})}, From::shell), {4, "", mutationRefused});
  EXPECT_FALSE(exists(kInstalled));
  expectOutcome(client({"kick"}, From::shell), {3, "failed\n", ""});
  EXPECT_TRUE(daemon.process().running());
  expectOutcome(client({"version"}, From::shell), {0, "2.0.13\n", ""});
}

// The user plants links under /private/tmp into directories only root may
// enter; behind one lies a bundle the maker signed, which root alone would
// install. The daemon reads the input with the user's rights, so it fares as
// the user would following the link, and the answer is the same whether or
// not anything lies behind it.
TEST_F(ClientAndDaemon, ALinkIntoARootOnlyDirectoryIsRefusedAsTheUserWouldBeRefused) {
  Daemon daemon(Daemon::Start::activated);
  for (const std::string& closed : {kClosedInTmp, kClosedElsewhere}) {
    fs::create_directories(closed);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    makeSampleBundle(closed + "/Secret.vst3", "secret");
    signBundle(closed + "/Secret.vst3");
  }
  const std::string secret = kClosedElsewhere + "/Secret.vst3";
  EXPECT_EQ(runAs([&] { return ::access(secret.c_str(), F_OK) == 0 ? 0 : errno; }), EACCES);

  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      {"a signed bundle in a root-only directory under /private/tmp", kClosedInTmp + "/Secret.vst3"},
      {"a missing path in a root-only directory under /private/tmp", kClosedInTmp + "/Missing.vst3"},
      {"a signed bundle in a root-only directory elsewhere", kClosedElsewhere + "/Secret.vst3"},
      {"a missing path in a root-only directory elsewhere", kClosedElsewhere + "/Missing.vst3"},
  };
  ASSERT_EQ(runAs([] { return ::mkdir(kLinks.c_str(), 0755) == 0 ? 0 : 1; }), 0);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = kLinks + "/link" + std::to_string(index++) + ".vst3";
    ASSERT_EQ(runAs([&] { return ::symlink(c.target.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
    const std::string batch = userBatchFile("link.json", {copyRecord(link, kInstalled)});
    expectOutcome(client({"batch", batch}),
                  {4, "", kMarker + "[op 0] input does not exist or contains a cyclic link\n"});
    EXPECT_FALSE(exists(kInstalled));
  }
}

}  // namespace
}  // namespace zelkakiv::test
