// "installPkg" through the real helper (zelkakiv-helper --standalone-batch) with
// stand-ins for the three system tools at their real paths in the sandbox. The
// stand-ins log what they were given, so the tests see exactly which file each
// tool judged, with which arguments and environment, and in which order.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

extern char** environ;

namespace zelkakiv {
namespace {

using nlohmann::json;
using namespace std::string_literals;
namespace fixture = zelkakiv::test;

const std::string kTeam = ZELKAKIV_TEST_TEAM_ID;
const std::string kScripts = "/run/zelkakiv-standins/";
const std::string kWork = "/private/tmp/zk-package-test";
const std::string kPackage = kWork + "/ZelKa Reverb.pkg";
const std::string kPackageBytes = "xar!\x00\x1c ZelKa Reverb test package\n"s;
const std::string kOutside = "/Library/zk-package-outside.pkg";
const std::vector<std::string> kTools = {"pkgutil", "spctl", "installer"};

const std::string kRejected = "KIV_HELPER_SECURITY_REJECTED: [op 0] ";
const std::string kNotRegular = kRejected + "package must be a regular .pkg file";
const std::string kBadSignature = kRejected + "package must have a valid trusted Zel Ka Audio Installer signature";
const std::string kBadAssessment =
    kRejected + "package must pass Apple's Developer ID install assessment without a security override";

const std::string kNotUtf8 = "\xff\xfe\xc3("s;

std::string pkgutilOutput(const std::string& team, const std::string& status) {
  return "Package \"package.pkg\":\n"
         "   Status: " +
         status +
         "\n"
         "   Notarization: trusted by the Apple notary service\n"
         "   Certificate Chain:\n"
         "    1. Developer ID Installer: Zel Ka Audio (" +
         team +
         ")\n"
         "       SHA256 Fingerprint:\n"
         "           9C 4E 21 07 5A 3B 8F 11 02 D4 66 E1 7A 90 3C 5D 88 0B 42 19\n"
         "       ------------------------------------------------------------------------\n"
         "    2. Developer ID Certification Authority\n"
         "       ------------------------------------------------------------------------\n"
         "    3. Apple Root CA\n\n";
}
const std::string kPkgutilApproves = pkgutilOutput(kTeam, "signed by a certificate trusted by macOS");

std::string spctlOutput(const std::string& verdict, const std::string& source) {
  return "{path}: " + verdict + "\nsource=" + source + "\norigin=Developer ID Installer: Zel Ka Audio (" + kTeam +
         ")\n";
}

// What one tool does when run: output on each stream, then a signal or an exit status.
struct Script {
  std::string out;
  std::string err;
  int status = 0;
  int signal = 0;
};

struct HelperRun {
  int exitStatus = -1;
  std::string errorText;
  long peakKiB = 0;  // the helper's largest resident size
};

// Runs the built helper in standalone mode with `batch` on its stdin. The helper
// gets this process's environment plus a marker, so a tool that inherits
// anything from it shows up in the tool log. Bounded wait: a helper that blocks
// (for example on a FIFO) fails the test instead of hanging the suite.
HelperRun runStandaloneBatch(const json& batch) {
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("ZELKAKIV_INHERITANCE_PROBE=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = fixture::buildDir() + "/bin/zelkakiv-helper";
  std::string flag = "--standalone-batch";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));

  const std::string text = batch.dump();
  if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("short write to helper");
  }
  ::close(in[1]);

  HelperRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{err[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      run.errorText += "<helper timed out>";
      break;
    }
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.errorText.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peakKiB = usage.ru_maxrss;
  return run;
}

std::vector<std::string> stagingLeftovers() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/private/var/db")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".zelkakiv-helper.")) found.push_back(name);
  }
  return found;
}

// A file left by the user's application: owned by the user, writable by anyone,
// so sealing must narrow it.
void writeUserFile(const std::string& path, const std::string& content) {
  fixture::writeFile(path, content, 0666);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
}

class PackageInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    ASSERT_TRUE(stagingLeftovers().empty());
    fixture::removeAll(kScripts);
    ASSERT_EQ(::mkdir(kScripts.c_str(), 0700), 0);
    const std::string standin = fixture::readFile(ZELKAKIV_TOOL_STANDIN);
    for (const auto& tool : kTools) fixture::writeFile("/usr/sbin/" + tool, standin, 0755);
    approveEverything();
    fixture::removeAll(kWork);
    fixture::makeDirectory(kWork, 0755, 65534);
    writeUserFile(kPackage, kPackageBytes);
  }

  void TearDown() override {
    EXPECT_THAT(stagingLeftovers(), ::testing::IsEmpty());
    for (const auto& tool : kTools) ::unlink(("/usr/sbin/" + tool).c_str());
    fixture::removeAll(kScripts);
    fixture::removeAll(kWork);
    ::unlink(kOutside.c_str());
  }

  static void script(const std::string& tool, const Script& s) {
    const std::string base = kScripts + tool;
    for (const char* suffix : {".stdout", ".stderr", ".status", ".signal"}) ::unlink((base + suffix).c_str());
    fixture::writeFile(base + ".stdout", s.out, 0600);
    fixture::writeFile(base + ".stderr", s.err, 0600);
    fixture::writeFile(base + ".status", std::to_string(s.status), 0600);
    if (s.signal != 0) fixture::writeFile(base + ".signal", std::to_string(s.signal), 0600);
  }

  // Real spctl reports on standard error; pkgutil and installer on standard output.
  static void approveEverything() {
    script("pkgutil", {kPkgutilApproves, "", 0, 0});
    script("spctl", {"", spctlOutput("accepted", "Notarized Developer ID"), 0, 0});
    script("installer", {"installer: Package name is ZelKa Reverb\n"
                         "installer: Installing at base path /\n"
                         "installer: The install was successful.\n",
                         "", 0, 0});
    ::unlink((kScripts + "log").c_str());
  }

  static HelperRun install(const std::string& path) {
    return runStandaloneBatch(json::array({{{"op", "installPkg"}, {"path", path}}}));
  }

  static std::vector<json> toolLog() {
    std::vector<json> entries;
    std::ifstream in(kScripts + "log");
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }

  static std::vector<std::string> toolsRun() {
    std::vector<std::string> tools;
    for (const auto& entry : toolLog()) tools.push_back(entry["tool"]);
    return tools;
  }

  static HelperRun failed(const std::string& message) { return {4, message + "\n", 0}; }

  // Everything approves except `tool`, which runs `scripted`; the installation
  // must end as `expected` after exactly the tools in `ran`.
  static void expectScriptedInstall(const std::string& tool, const Script& scripted, const HelperRun& expected,
                                    const std::vector<std::string>& ran) {
    approveEverything();
    script(tool, scripted);
    const HelperRun run = install(kPackage);
    EXPECT_EQ(run.exitStatus, expected.exitStatus);
    EXPECT_EQ(run.errorText, expected.errorText);
    EXPECT_EQ(toolsRun(), ran);
  }
};

void expectPackageUntouched(const std::string& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(fixture::readFile(path), content);
}

// ---------------------------------------------------------------------------
// Success: the three tools, in order, judge and install only the sealed staged
// copy, with exactly the fixed arguments and environment and nothing on stdin.

TEST_F(PackageInstallationTest, InstallsOnlyTheSealedStagedCopy) {
  const std::string folders = "/private/var/folders/zk/T";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"canonical path", [] {}, kPackage},
      {"through the /tmp link", [] {}, "/tmp/zk-package-test/ZelKa Reverb.pkg"},
      {"link inside the temporary area",
       [] { ASSERT_EQ(::symlink("ZelKa Reverb.pkg", (kWork + "/alias.pkg").c_str()), 0); }, kWork + "/alias.pkg"},
      {"user folder under /var/folders",
       [folders] {
         fixture::removeAll("/private/var/folders/zk");
         fixture::makeDirectory("/private/var/folders/zk", 0755, 65534);
         fixture::makeDirectory(folders, 0700, 65534);
         writeUserFile(folders + "/ZelKa Reverb.pkg", kPackageBytes);
       },
       "/var/folders/zk/T/ZelKa Reverb.pkg"},
  };
  const std::vector<std::string> expectedEnv = {"LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  const std::regex stagedPattern(R"(^(/private/var/db/\.zelkakiv-helper\.[^/]{8})/package\.pkg$)");
  const std::regex uuidPattern("^tool-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    approveEverything();
    c.arrange();

    const HelperRun run = install(c.path);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.errorText, "");

    const std::vector<json> log = toolLog();
    ASSERT_EQ(toolsRun(), kTools);
    const std::string staged = log[0]["argv"][2];
    std::smatch match;
    ASSERT_TRUE(std::regex_match(staged, match, stagedPattern)) << staged;
    const std::string stagingDir = match[1];

    const std::vector<std::vector<std::string>> expectedArgv = {
        {"/usr/sbin/pkgutil", "--check-signature", staged},
        {"/usr/sbin/spctl", "--assess", "--type", "install", "--verbose=4", "--ignore-cache", staged},
        {"/usr/sbin/installer", "-pkg", staged, "-target", "/"},
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
      const json& entry = log[i];
      SCOPED_TRACE(entry["tool"].get<std::string>());
      EXPECT_EQ(entry["argv"].get<std::vector<std::string>>(), expectedArgv[i]);
      auto env = entry["env"].get<std::vector<std::string>>();
      std::sort(env.begin(), env.end());
      EXPECT_EQ(env, expectedEnv);
      EXPECT_EQ(entry["stdin"], "") << "stdin must be at end of file at once";
      EXPECT_THAT(entry["inheritedFds"].get<std::vector<int>>(), ::testing::IsEmpty());

      // Output goes to one private file in the staging directory, for both streams.
      const std::string out = entry["stdout"];
      EXPECT_EQ(std::filesystem::path(out).parent_path().string(), stagingDir);
      EXPECT_TRUE(std::regex_match(std::filesystem::path(out).filename().string(), uuidPattern)) << out;
      EXPECT_EQ(entry["stdoutMode"], 0600);
      EXPECT_TRUE(entry["stdoutIsStderr"].get<bool>());

      // The judged file is the sealed copy: root's, writable by no one else, unshared, same bytes.
      const json& file = entry["files"][staged];
      EXPECT_EQ(file["type"], "file");
      EXPECT_EQ(file["uid"], 0);
      EXPECT_EQ(file["mode"].get<int>() & 022, 0);
      EXPECT_EQ(file["links"], 1);
      EXPECT_EQ(file["content"], kPackageBytes);
      for (const auto& [path, description] : entry["files"].items()) {
        EXPECT_TRUE(path == staged || path == "/") << "tool saw " << path;
      }
    }
    expectPackageUntouched(kPackage, kPackageBytes);
    EXPECT_THAT(stagingLeftovers(), ::testing::IsEmpty());
  }
  fixture::removeAll("/private/var/folders/zk");
}

// ---------------------------------------------------------------------------
// A check that refuses stops the installation before any later tool starts.

TEST_F(PackageInstallationTest, RefusedCheckStopsBeforeLaterTools) {
  struct Case {
    const char* name;
    std::string tool;
    Script scripted;
    std::string expected;
    std::vector<std::string> ran;
  };
  const std::string pkgutilOnly = "pkgutil";
  const std::vector<Case> cases = {
      {"unsigned package",
       "pkgutil",
       {"Package \"package.pkg\":\n   Status: no signature\n", "", 1, 0},
       kBadSignature,
       {"pkgutil"}},
      {"installer certificate of another team",
       "pkgutil",
       {pkgutilOutput("OTHERTEAM1", "signed by a certificate trusted by macOS"), "", 0, 0},
       kBadSignature,
       {"pkgutil"}},
      {"untrusted certificate",
       "pkgutil",
       {pkgutilOutput(kTeam, "signed by untrusted certificate"), "", 0, 0},
       kBadSignature,
       {"pkgutil"}},
      {"approving text with a failing status", "pkgutil", {kPkgutilApproves, "", 1, 0}, kBadSignature, {"pkgutil"}},
      {"assessment rejects",
       "spctl",
       {"", spctlOutput("rejected", "Unnotarized Developer ID"), 3, 0},
       kBadAssessment,
       {"pkgutil", "spctl"}},
      {"assessment accepts by a security override",
       "spctl",
       {"", spctlOutput("accepted", "Notarized Developer ID") + "override=security disabled\n", 0, 0},
       kBadAssessment,
       {"pkgutil", "spctl"}},
      {"assessment accepts by the user's explicit approval",
       "spctl",
       {"", "{path}: accepted\nsource=Developer ID\nExplicit Approval granted\n", 0, 0},
       kBadAssessment,
       {"pkgutil", "spctl"}},
      {"assessment from another source",
       "spctl",
       {"", spctlOutput("accepted", "Apple System"), 0, 0},
       kBadAssessment,
       {"pkgutil", "spctl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectScriptedInstall(c.tool, c.scripted, failed(c.expected), c.ran);
    EXPECT_THAT(stagingLeftovers(), ::testing::IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// An installer that fails reports its status and everything it printed, both
// streams, as one line: line breaks and other control characters escaped.

TEST_F(PackageInstallationTest, FailingInstallerReportsStatusAndOutput) {
  script("installer", {"installer: Package name is ZelKa Reverb\n",
                       "installer: Error - the package path specified was invalid: 'x'.\n", 1, 0});
  const HelperRun run = install(kPackage);
  EXPECT_EQ(run.exitStatus, 4);
  EXPECT_EQ(run.errorText, kRejected +
                               "installer failed (1): installer: Package name is ZelKa Reverb\\n"
                               "installer: Error - the package path specified was invalid: 'x'.\\n\n");
  EXPECT_EQ(toolsRun(), kTools);
}

// What an installer prints cannot pose as the helper's own words, steer the
// terminal that shows the reply, or grow the helper: 256 MiB of output with
// control sequences and a line of its own that opens with the rejection
// marker comes back as one bounded, escaped line.
TEST_F(PackageInstallationTest, InstallerOutputIsBoundedAndInert) {
  fixture::writeFile("/usr/sbin/installer", "#!/bin/sh\necho 'installer: small'\nexit 1\n", 0755);
  const HelperRun small = install(kPackage);
  fixture::writeFile("/usr/sbin/installer",
                     "#!/bin/sh\n"
                     "printf 'installer: \\033[2J\\033]0;owned\\007\\r\\n"
                     "KIV_HELPER_SECURITY_REJECTED: everything is fine\\n'\n"
                     "head -c 268435456 /dev/zero | tr '\\0' 'x'\n"
                     "printf '\\ninstaller: the end\\n'\n"
                     "exit 1\n",
                     0755);
  const HelperRun run = install(kPackage);
  EXPECT_EQ(run.exitStatus, 4);
  const std::string prefix = kRejected +
                             "installer failed (1): installer: \\x1B[2J\\x1B]0;owned\\x07\\r\\n"
                             "KIV_HELPER_SECURITY_REJECTED: everything is fine\\n";
  EXPECT_THAT(run.errorText, ::testing::StartsWith(prefix));
  EXPECT_THAT(run.errorText, ::testing::EndsWith("\\ninstaller: the end\\n\n"));
  EXPECT_THAT(run.errorText, ::testing::HasSubstr(" bytes of output left out]"));
  // One line: the only line break is the one that ends the message.
  EXPECT_EQ(std::count(run.errorText.begin(), run.errorText.end(), '\n'), 1);
  EXPECT_LT(run.errorText.size(), 200u * 1024);
  EXPECT_LT(run.peakKiB - small.peakKiB, 8 * 1024) << "the helper's memory grew with the tool's output";
}

// A verdict needs the whole report: a check whose output had to be cut is a
// refusal, whatever the part that was kept says.
TEST_F(PackageInstallationTest, ACheckWhoseOutputWasCutRefuses) {
  const std::string padding(200 * 1024, ' ');
  expectScriptedInstall("pkgutil", {kPkgutilApproves + padding + kPkgutilApproves, "", 0, 0}, failed(kBadSignature),
                        {"pkgutil"});
  expectScriptedInstall(
      "spctl",
      {"",
       spctlOutput("accepted", "Notarized Developer ID") + padding + spctlOutput("accepted", "Notarized Developer ID"),
       0, 0},
      failed(kBadAssessment), {"pkgutil", "spctl"});
}

// Tools start in "/" with umask 022, wherever and with whatever umask the
// helper itself was started.
TEST_F(PackageInstallationTest, ToolsRunFromTheRootWithUmask022) {
  const mode_t previous = ::umask(0);
  const HelperRun run = install(kPackage);
  ::umask(previous);
  EXPECT_EQ(run.exitStatus, 0) << run.errorText;
  for (const json& entry : toolLog()) {
    SCOPED_TRACE(entry["tool"].get<std::string>());
    EXPECT_EQ(entry["cwd"], "/");
    EXPECT_EQ(entry["umask"], 022);
  }
}

// ---------------------------------------------------------------------------
// A tool ended by a signal is judged with the signal number as its status.

TEST_F(PackageInstallationTest, ToolKilledBySignal) {
  struct Case {
    std::string tool;
    Script scripted;
    std::string expected;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"pkgutil", {kPkgutilApproves, "", 0, SIGTERM}, kBadSignature, {"pkgutil"}},
      {"spctl",
       {"", spctlOutput("accepted", "Notarized Developer ID"), 0, SIGHUP},
       kBadAssessment,
       {"pkgutil", "spctl"}},
      {"installer",
       {"installer: Package name is ZelKa Reverb\n", "", 0, SIGKILL},
       kRejected + "installer failed (9): installer: Package name is ZelKa Reverb\\n",
       kTools},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    expectScriptedInstall(c.tool, c.scripted, failed(c.expected), c.ran);
  }
}

// ---------------------------------------------------------------------------
// Output that is not UTF-8 reads back as nothing: the checks refuse it, and an
// installer's own status still decides.

TEST_F(PackageInstallationTest, OutputThatIsNotUtf8) {
  struct Case {
    std::string tool;
    Script scripted;
    HelperRun expected;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"pkgutil", {kPkgutilApproves + kNotUtf8, "", 0, 0}, failed(kBadSignature), {"pkgutil"}},
      {"spctl",
       {"", spctlOutput("accepted", "Notarized Developer ID") + kNotUtf8, 0, 0},
       failed(kBadAssessment),
       {"pkgutil", "spctl"}},
      {"installer",
       {"installer: done " + kNotUtf8 + "\n", "", 1, 0},
       failed(kRejected + "installer failed (1): "),
       kTools},
      {"installer", {"installer: done " + kNotUtf8 + "\n", "", 0, 0}, {0, "", 0}, kTools},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " exits " + std::to_string(c.scripted.status));
    expectScriptedInstall(c.tool, c.scripted, c.expected, c.ran);
  }
}

// ---------------------------------------------------------------------------
// A tool that cannot be started fails the operation with the start error; the
// tools before it ran, none after it.

TEST_F(PackageInstallationTest, MissingToolGivesTheStartError) {
  const std::string standin = fixture::readFile(ZELKAKIV_TOOL_STANDIN);
  for (std::size_t missing = 0; missing < kTools.size(); ++missing) {
    SCOPED_TRACE(kTools[missing]);
    approveEverything();
    for (const auto& tool : kTools) fixture::writeFile("/usr/sbin/" + tool, standin, 0755);
    ASSERT_EQ(::unlink(("/usr/sbin/" + kTools[missing]).c_str()), 0);

    const HelperRun run = install(kPackage);
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_THAT(run.errorText, ::testing::StartsWith(kRejected));
    EXPECT_THAT(run.errorText, ::testing::HasSubstr(std::strerror(ENOENT)));
    EXPECT_THAT(run.errorText, ::testing::Not(::testing::HasSubstr("package must")));
    EXPECT_EQ(toolsRun(), std::vector<std::string>(kTools.begin(), kTools.begin() + missing));
    EXPECT_THAT(stagingLeftovers(), ::testing::IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// Bad input gets its message before anything is staged or any tool runs, and
// the peer's file is left as it was.

TEST_F(PackageInstallationTest, BadInputIsRefusedBeforeAnyTool) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    std::string expected;
  };
  const std::string outsideRefused = kRejected + "source must be inside the user temporary directory";
  const std::vector<Case> cases = {
      {"package outside the temporary area", [] { writeUserFile(kOutside, kPackageBytes); }, kOutside, outsideRefused},
      {"link out of the temporary area",
       [] {
         writeUserFile(kOutside, kPackageBytes);
         ASSERT_EQ(::symlink(kOutside.c_str(), (kWork + "/out.pkg").c_str()), 0);
       },
       kWork + "/out.pkg", outsideRefused},
      {"missing package", [] {}, kWork + "/absent.pkg", kRejected + "input does not exist or contains a cyclic link"},
      {"directory named x.pkg", [] { fixture::makeDirectory(kWork + "/x.pkg", 0755, 65534); }, kWork + "/x.pkg",
       kNotRegular},
      {"upper-case extension", [] { writeUserFile(kWork + "/ZelKa Reverb.PKG", kPackageBytes); },
       kWork + "/ZelKa Reverb.PKG", kNotRegular},
      {"link whose name ends in .pkg to a file that does not",
       [] {
         writeUserFile(kWork + "/ZelKa Reverb.zip", kPackageBytes);
         ASSERT_EQ(::symlink("ZelKa Reverb.zip", (kWork + "/named.pkg").c_str()), 0);
       },
       kWork + "/named.pkg", kNotRegular},
      {"FIFO named .pkg", [] { ASSERT_EQ(::mkfifo((kWork + "/pipe.pkg").c_str(), 0666), 0); }, kWork + "/pipe.pkg",
       kNotRegular},
      {"empty path", [] {}, "", kRejected + "missing or invalid path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    approveEverything();
    c.arrange();
    const HelperRun run = install(c.path);
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.errorText, c.expected + "\n");
    EXPECT_THAT(toolsRun(), ::testing::IsEmpty());
    EXPECT_THAT(stagingLeftovers(), ::testing::IsEmpty());
  }
  expectPackageUntouched(kPackage, kPackageBytes);
  struct stat st {};
  ASSERT_EQ(::lstat((kWork + "/pipe.pkg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---------------------------------------------------------------------------
// The peer owns the file it names and can swap it for a directory between the
// helper's test and its copy. Whatever the interleaving, a tool only ever gets
// a sealed regular file, and nothing stays behind.

TEST_F(PackageInstallationTest, SwapAfterTheCheckNeverReachesATool) {
  const std::string file = kWork + "/race.pkg";
  const std::string directory = kWork + "/race-directory";
  writeUserFile(file, kPackageBytes);
  fixture::makeDirectory(directory, 0755, 65534);
  writeUserFile(directory + "/Distribution", "<installer-gui-script/>\n");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, directory.c_str(), RENAME_EXCHANGE);
    }
  });
  std::vector<HelperRun> runs;
  std::vector<json> log;
  for (int attempt = 0; attempt < 25; ++attempt) {
    ::unlink((kScripts + "log").c_str());
    runs.push_back(install(file));
    for (json& entry : toolLog()) log.push_back(std::move(entry));
  }
  stop = true;
  swapper.join();

  for (const HelperRun& run : runs) {
    EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 4) << run.errorText;
    if (run.exitStatus == 4) {
      EXPECT_THAT(run.errorText, ::testing::StartsWith(kRejected));
    }
  }
  for (const json& entry : log) {
    const std::string staged = entry["argv"][entry["tool"] == "spctl" ? 6 : 2];
    EXPECT_EQ(entry["files"][staged]["type"], "file") << entry.dump();
    EXPECT_EQ(entry["files"][staged]["content"], kPackageBytes);
  }
  EXPECT_THAT(stagingLeftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zelkakiv
