// status, register, unregister and open-login-items, run as a program by an
// unprivileged user in the root sandbox. systemd is played by python3-dbusmock
// on a private system bus at the default address, with scripted unit file
// states and refusals; the client talks to it through sd-bus as it would to
// systemd.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "tests/client/client_process.h"
#include "tests/client/system_bus.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

using nlohmann::json;

// The whole tree is deleted before and after every test of the fixture, so nothing else may live
// under this prefix.
const std::string kPrefix = "/opt/zelkakiv";
const std::string kUnitDir = kPrefix + "/lib/zelkakiv/systemd";
const std::string kSocketUnit = "com.zelkaaudio.kiv.helper.socket";
const std::string kServiceUnit = "com.zelkaaudio.kiv.helper.service";
const std::string kSocketPath = kUnitDir + "/" + kSocketUnit;
const std::string kServicePath = kUnitDir + "/" + kServiceUnit;
constexpr uid_t kUser = 65534;

// The service unit is activated by the socket and has no install rules of its
// own, so enabling leaves it linked, as systemd does.
json script(json extra = json::object()) {
  json s = {{"noInstall", {kServiceUnit}}};
  // update replaces whole top-level keys and does not merge lists. A test that passes its own
  // noInstall therefore has to name the service unit again if it still wants it there.
  s.update(extra);
  return s;
}

// A D-Bus error name followed by its message, the form in which the mock is given the errors it
// should raise.
json refusal(const char* name, const char* message) { return json::array({name, message}); }

const json kInteractiveRequired =
    refusal("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication required.");
const json kAccessDenied = refusal("org.freedesktop.DBus.Error.AccessDenied", "Access denied");

// The reads behind a status answer, socket first. Commands that change something read the status
// afterwards, so this list also ends their expected calls.
const json kStatusCalls = json::array({
    {{"method", "GetUnitFileState"}, {"args", {kSocketUnit}}},
    {{"method", "GetUnitFileState"}, {"args", {kServiceUnit}}},
});

// The calls without the interactive flag, which is checked on its own.
json withoutFlags(const json& calls) {
  // Each entry is rebuilt from its method and arguments alone, so other fields the mock records do
  // not disturb the comparison.
  json plain = json::array();
  for (const json& c : calls) plain.push_back({{"method", c["method"]}, {"args", c["args"]}});
  return plain;
}

json concat(json a, const json& b) {
  // a is a copy, so shared constants such as kRegisterChanges can be passed without being changed.
  for (const json& item : b) a.push_back(item);
  return a;
}

class Registration : public ::testing::Test {
 protected:
  // Removing the tree first clears what an interrupted run left behind. Every test then gets a
  // fresh client and fresh unit files, which is why tests may delete them or change their modes.
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kPrefix);
    const std::string fixtures = sourceDir() + "/tests/client/fixtures/";
    client_ = installClient(clientPath(), kPrefix, {fixtures + kSocketUnit, fixtures + kServiceUnit});
  }
  void TearDown() override { removeAll(kPrefix); }

  ProgramRun run(const std::string& command, std::vector<std::string> environment = {}) const {
    ProgramOptions options;
    options.asUser = kUser;
    options.environment = std::move(environment);
    // An empty list stands for the default, so a caller cannot ask for a truly empty environment
    // through this method.
    if (options.environment.empty()) options.environment = {"PATH=/usr/bin:/bin"};
    return runProgram(client_, {command}, options);
  }

  std::string client_;
};

void expectRun(const ProgramRun& run, const std::string& out, const std::string& err, int status) {
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, err);
  EXPECT_EQ(run.exitStatus, status);
}

struct StatusCase {
  const char* what;
  json script;
  const char* printed;
};

TEST_F(Registration, StatusReportsTheUnitFileStates) {
  // Linked units alone mean that approval is pending, and an enabled socket with a linked service
  // counts as enabled. If either state cannot be read, the answer is "unknown", even when the
  // socket is known to be enabled.
  const StatusCase cases[] = {
      {"never registered", script(), "notRegistered"},
      {"disabled", script({{"states", {{kSocketUnit, "disabled"}, {kServiceUnit, "disabled"}}}}), "notRegistered"},
      {"linked, waiting for an administrator",
       script({{"states", {{kSocketUnit, "linked"}, {kServiceUnit, "linked"}}}}), "requiresApproval"},
      {"enabled", script({{"states", {{kSocketUnit, "enabled"}, {kServiceUnit, "linked"}}}}), "enabled"},
      {"masked", script({{"states", {{kSocketUnit, "masked"}, {kServiceUnit, "linked"}}}}), "unknown"},
      {"state refused",
       script({{"states", {{kSocketUnit, "enabled"}, {kServiceUnit, "linked"}}},
               {"stateErrors", {{kServiceUnit, kAccessDenied}}}}),
       "unknown"},
  };
  // One bus serves all cases, while each case gets a new manager with its own script and an empty
  // call record. The bus is declared first so that it outlives the managers connected to it.
  SystemBus bus;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    SystemdManagerMock systemd(c.script);
    expectRun(run("status"), std::string(c.printed) + "\n", "", 0);
    // Both units are asked about in every case, even where the socket's state alone would settle
    // the answer.
    EXPECT_EQ(withoutFlags(systemd.calls()), kStatusCalls);
  }
}

TEST_F(Registration, StatusWithoutTheShippedUnitsIsNotFoundAndAsksNothing) {
  SystemBus bus;
  // The manager would report an enabled registration, so "notFound" can only come from the missing
  // file. One missing unit out of two is enough.
  SystemdManagerMock systemd(script({{"states", {{kSocketUnit, "enabled"}, {kServiceUnit, "linked"}}}}));
  ASSERT_EQ(::unlink(kServicePath.c_str()), 0);
  expectRun(run("status"), "notFound\n", "", 0);
  EXPECT_EQ(systemd.calls(), json::array());
}

// The order is part of the contract: files are linked before they are enabled, and the manager
// reloads before the socket is started. The two false arguments are systemd's runtime and force,
// so the links outlast a reboot and existing ones are not replaced. Linking and enabling take file
// paths, starting takes a unit name. Reload's arguments use json::array() because an empty brace
// list would not make an array.
const json kRegisterChanges = json::array({
    {{"method", "LinkUnitFiles"}, {"args", {{kSocketPath, kServicePath}, false, false}}},
    {{"method", "EnableUnitFiles"}, {"args", {{kSocketPath, kServicePath}, false, false}}},
    {{"method", "Reload"}, {"args", json::array()}},
    {{"method", "StartUnit"}, {"args", {kSocketUnit, "replace"}}},
});

TEST_F(Registration, RegisterLinksEnablesReloadsStartsThenReadsTheStatus) {
  SystemBus bus;
  SystemdManagerMock systemd(script());
  // The mock starts without any registration. Enabling leaves the socket enabled and the service
  // linked, the pair that reads as "enabled".
  expectRun(run("register"), "enabled\n", "", 0);
  const json calls = systemd.calls();
  EXPECT_EQ(withoutFlags(calls), concat(kRegisterChanges, kStatusCalls));
  // polkit may ask an administrator for every change.
  for (const json& c : calls) EXPECT_TRUE(c["interactive"].get<bool>()) << c.dump();
}

struct RegisterCase {
  const char* what;
  json script;
  const char* out;
  const char* err;
  int status;
  // A length into kRegisterChanges; the call that was refused counts too.
  std::size_t changes;  // how many of the four changing calls were made
};

TEST_F(Registration, RegisterOutcomes) {
  // A refusal to enable is no failure once the units are linked: the status reads
  // "requiresApproval" and the exit status is 0. A refusal to link leaves nothing pending, so the
  // same D-Bus error then exits with 5. A refused start also gives 5, although the status already
  // says "enabled". The number after the error name is the matching errno, 13 for EACCES and 17
  // for EEXIST.
  const RegisterCase cases[] = {
      {"already registered", script({{"states", {{kSocketUnit, "enabled"}, {kServiceUnit, "linked"}}}}), "enabled\n",
       "", 0, 4},
      {"refused while an administrator's approval is pending",
       script({{"errors", {{"EnableUnitFiles", kInteractiveRequired}}}}), "requiresApproval\n", "", 0, 2},
      {"enabling denied after linking", script({{"errors", {{"EnableUnitFiles", kAccessDenied}}}}),
       "requiresApproval\n", "", 0, 2},
      {"done, but nothing enables the socket yet", script({{"noInstall", {kSocketUnit, kServiceUnit}}}),
       "requiresApproval\n", "", 0, 4},
      {"linking denied", script({{"errors", {{"LinkUnitFiles", kAccessDenied}}}}), "notRegistered\n",
       "register failed: org.freedesktop.DBus.Error.AccessDenied 13 Access denied\n", 5, 1},
      {"linking needs an administrator nobody asked", script({{"errors", {{"LinkUnitFiles", kInteractiveRequired}}}}),
       "notRegistered\n",
       "register failed: org.freedesktop.DBus.Error.InteractiveAuthorizationRequired 13 Interactive authentication "
       "required.\n",
       5, 1},
      {"starting refused while enabled", script({{"errors", {{"StartUnit", kAccessDenied}}}}), "enabled\n",
       "register failed: org.freedesktop.DBus.Error.AccessDenied 13 Access denied\n", 5, 4},
      {"another unit file of the same name", script({{"states", {{kServiceUnit, "disabled"}}}}), "notRegistered\n",
       "register failed: org.freedesktop.systemd1.UnitExists 17 File /etc/systemd/system/"
       "com.zelkaaudio.kiv.helper.service already exists.\n",
       5, 1},
  };
  SystemBus bus;
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.what);
    SystemdManagerMock systemd(c.script);
    expectRun(run("register"), c.out, c.err, c.status);
    json expected = json::array();
    // Takes the first calls of the full sequence: with changes at 2, the link and enable calls are
    // expected, then the two status reads, four calls in all.
    for (std::size_t i = 0; i < c.changes; ++i) expected.push_back(kRegisterChanges[i]);
    EXPECT_EQ(withoutFlags(systemd.calls()), concat(expected, kStatusCalls));
  }
}

TEST_F(Registration, RegisterRefusesUnitsThatAreNotShippedOrThatAUserCouldChange) {
  SystemBus bus;
  {
    SystemdManagerMock systemd(script());
    // Write permission for everyone on one unit file is enough for a refusal, since whoever can
    // edit the unit decides what the service manager will run.
    ASSERT_EQ(::chmod(kSocketPath.c_str(), 0666), 0);
    expectRun(run("register"), "notRegistered\n",
              "register failed: org.freedesktop.DBus.Error.AccessDenied 1 refusing to register " + kSocketPath +
                  ", which a user other than root can change: Operation not permitted\n",
              5);
    EXPECT_EQ(withoutFlags(systemd.calls()), kStatusCalls) << "nothing may be linked";
    // Restored so that the next block differs from a good installation in one thing only, the
    // missing service file.
    ASSERT_EQ(::chmod(kSocketPath.c_str(), 0644), 0);
  }
  {
    SystemdManagerMock systemd(script());
    ASSERT_EQ(::unlink(kServicePath.c_str()), 0);
    expectRun(run("register"), "notFound\n",
              "register failed: org.freedesktop.DBus.Error.FileNotFound 2 the application does not ship " +
                  kSocketUnit + " and " + kServiceUnit + " in " + kUnitDir + ": No such file or directory\n",
              5);
    // With a unit missing even the status is settled without the manager, so there are no reads
    // either, unlike in the block above.
    EXPECT_EQ(systemd.calls(), json::array());
  }
}

struct UnregisterCase {
  const char* what;
  json script;
  const char* out;
  const char* err;
  // The complete expected sequence with the status reads, whereas RegisterCase stores only a
  // count.
  json calls;
};

TEST_F(Registration, UnregisterOutcomes) {
  // Disabling goes by unit name and not by path, so it does not depend on the shipped files still
  // being there.
  const json disable = {{"method", "DisableUnitFiles"}, {"args", {{kSocketUnit, kServiceUnit}, false}}};
  const json reload = {{"method", "Reload"}, {"args", json::array()}};
  // The socket is stopped before the service, because a socket that still listens could start the
  // service again on the next connection.
  const json stopSocket = {{"method", "StopUnit"}, {"args", {kSocketUnit, "replace"}}};
  const json stopService = {{"method", "StopUnit"}, {"args", {kServiceUnit, "replace"}}};
  const json registered = {{kSocketUnit, "enabled"}, {kServiceUnit, "linked"}};
  // Each refusal ends the sequence: a failed disable skips the reload and both stops, and a
  // refused stop of the socket leaves the service's stop uncalled. Units that are not running are
  // still stopped, and that adds no message. The printed status is read afterwards, so a refused
  // stop reports "notRegistered" while a refused disable reports "enabled".
  const UnregisterCase cases[] = {
      {"registered and running", script({{"states", registered}, {"active", {kSocketUnit, kServiceUnit}}}),
       "notRegistered\n", "", concat({disable, reload, stopSocket, stopService}, kStatusCalls)},
      {"registered, not running", script({{"states", registered}}), "notRegistered\n", "",
       concat({disable, reload, stopSocket, stopService}, kStatusCalls)},
      {"waiting for approval", script({{"states", {{kSocketUnit, "linked"}, {kServiceUnit, "linked"}}}}),
       "notRegistered\n", "", concat({disable, reload, stopSocket, stopService}, kStatusCalls)},
      {"not registered", script(), "notRegistered\n",
       "unregister failed: Unit file com.zelkaaudio.kiv.helper.socket does not exist.\n",
       concat({disable}, kStatusCalls)},
      {"disabling denied", script({{"states", registered}, {"errors", {{"DisableUnitFiles", kAccessDenied}}}}),
       "enabled\n", "unregister failed: Access denied\n", concat({disable}, kStatusCalls)},
      {"stopping denied",
       script({{"states", registered}, {"active", {kSocketUnit}}, {"errors", {{"StopUnit", kAccessDenied}}}}),
       "notRegistered\n", "unregister failed: Access denied\n", concat({disable, reload, stopSocket}, kStatusCalls)},
  };
  SystemBus bus;
  for (const UnregisterCase& c : cases) {
    SCOPED_TRACE(c.what);
    SystemdManagerMock systemd(c.script);
    // Unregister exits with 0 in all of these cases; a failure shows on standard error alone.
    expectRun(run("unregister"), c.out, c.err, 0);
    EXPECT_EQ(withoutFlags(systemd.calls()), c.calls);
  }
}

TEST_F(Registration, UnregisterWorksByNameEvenWhenTheUnitsAreNoLongerShipped) {
  SystemBus bus;
  SystemdManagerMock systemd(script({{"states", {{kSocketUnit, "enabled"}, {kServiceUnit, "linked"}}}}));
  ASSERT_EQ(::unlink(kSocketPath.c_str()), 0);
  // "notFound" describes the missing file, while the empty standard error shows that the removal
  // itself succeeded.
  expectRun(run("unregister"), "notFound\n", "", 0);
  EXPECT_EQ(withoutFlags(systemd.calls()).front()["method"], "DisableUnitFiles");
}

TEST_F(Registration, WithoutASystemBusEveryCommandKeepsItsOutputsAndSaysWhy) {
  // No SystemBus is created in this test, so the bus socket does not exist and connecting fails
  // with ENOENT, the 2 in the register message.
  const std::string why = "cannot connect to the system bus: No such file or directory";
  expectRun(run("status"), "unknown\n", "", 0);
  expectRun(run("register"), "unknown\n", "register failed: org.freedesktop.DBus.Error.FileNotFound 2 " + why + "\n",
            5);
  expectRun(run("unregister"), "unknown\n", "unregister failed: " + why + "\n", 0);
  // The shipped files are checked before the bus is needed, so a missing unit turns "unknown" into
  // "notFound" even without a bus.
  ASSERT_EQ(::unlink(kServicePath.c_str()), 0);
  expectRun(run("status"), "notFound\n", "", 0);
}

TEST_F(Registration, WithABusButNoServiceManager) {
  SystemBus bus;
  // The connection succeeds here, but no manager has been put on the bus, so the failure comes
  // from the bus's reply to a call.
  expectRun(run("status"), "unknown\n", "", 0);
  const ProgramRun registered = run("register");
  EXPECT_EQ(registered.out, "unknown\n");
  EXPECT_EQ(registered.exitStatus, 5);
  // Only the start is compared, which fixes the error name and leaves the rest of the text open.
  EXPECT_TRUE(registered.err.starts_with("register failed: org.freedesktop.DBus.Error.ServiceUnknown "))
      << registered.err;
}

// open-login-items: each desktop's settings program is a stand-in that records
// how it was started and then stays, as a settings window would.
class LoginItems : public Registration {
 protected:
  // Holds one file for each started program, named after its process id, with the command line as
  // its content.
  static constexpr const char* kRecordDir = "/run/zelkakiv-login-items";

  void SetUp() override {
    Registration::SetUp();
    removeAll(kRecordDir);
    std::filesystem::create_directories(kRecordDir);
    ::chmod(kRecordDir, 0777);
  }
  void TearDown() override {
    // The file names are the only trace of the process ids, so the programs must be killed before
    // the directory is removed. Otherwise each would sleep on for up to a minute.
    for (const auto& entry : std::filesystem::directory_iterator(kRecordDir)) {
      const pid_t pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      ::kill(pid, SIGKILL);
    }
    removeAll(kRecordDir);
    Registration::TearDown();
  }

  // Runs the command in a mount namespace of its own where /usr/bin holds the
  // given settings programs.
  ProgramRun openLoginItems(const std::vector<std::string>& programs, const std::string& desktop) const {
    ProgramOptions options;
    options.asUser = kUser;
    options.environment = {"PATH=/usr/bin:/bin"};
    // An empty name leaves XDG_CURRENT_DESKTOP unset instead of setting it to an empty value.
    if (!desktop.empty()) options.environment.push_back("XDG_CURRENT_DESKTOP=" + desktop);
    // Runs in the child while it is still root, as unshare and mount need that, and captures the
    // list by copy.
    options.inChildBeforeUser = [programs] {
      // The process id keeps the directories of different runs apart. The upper and work
      // directories must lie on one filesystem for overlayfs, so both go under the same parent.
      const std::string upper = "/run/zelkakiv-usr-bin." + std::to_string(::getpid());
      std::filesystem::create_directories(upper + "/upper");
      std::filesystem::create_directories(upper + "/work");
      const std::string overlay = "lowerdir=/usr/bin,upperdir=" + upper + "/upper,workdir=" + upper + "/work";
      // A new mount namespace can still share mount events with the old one. Making everything
      // private first keeps the overlay from appearing over /usr/bin outside this child.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("overlay", "/usr/bin", "overlay", 0, overlay.c_str()) != 0) {
        throw std::runtime_error("cannot lay out /usr/bin");
      }
      for (const std::string& program : programs) {
        // The shell writes its own path and arguments to a file named after its process id. exec
        // then replaces it with sleep under the same id, so the file name stays valid for the
        // later checks and for the kill.
        writeFile("/usr/bin/" + program,
                  "#!/bin/sh\necho \"$0 $*\" > " + std::string(kRecordDir) + "/$$\nexec sleep 60\n", 0755);
      }
    };
    return runProgram(client_, {"open-login-items"}, options);
  }

  // pid -> the command line each started program recorded.
  static std::map<pid_t, std::string> started() {
    std::map<pid_t, std::string> result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (const auto& entry : std::filesystem::directory_iterator(kRecordDir)) {
        const std::string text = readFile(entry.path());
        // The shell creates the file before echo fills it, so an empty file means the record is
        // not finished and is looked at again on the next round.
        if (!text.empty()) result[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = text;
      }
      // Returns as soon as one program has left a record, or with an empty map after ten seconds,
      // which the caller's size check turns into a failure.
      if (!result.empty() || std::chrono::steady_clock::now() > deadline) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(LoginItems, OpensTheDesktopsStartupSettingsWithoutWaitingForThem) {
  const std::vector<std::string> all = {"gnome-control-center", "systemsettings", "xfce4-session-settings"};
  struct Case {
    const char* desktop;
    std::vector<std::string> installed;
    const char* expected;
  };
  // "ubuntu:GNOME" shows that the variable is a colon-separated list. When KDE's own program is
  // missing, an installed one is used instead, and without a desktop name systemsettings comes
  // before the Xfce program. The Xfce line ends in a space because the recording script prints one
  // between its path and its empty argument list.
  const Case cases[] = {
      {"ubuntu:GNOME", all, "/usr/bin/gnome-control-center applications\n"},
      {"KDE", all, "/usr/bin/systemsettings kcm_autostart\n"},
      {"XFCE", all, "/usr/bin/xfce4-session-settings \n"},
      {"KDE", {"xfce4-session-settings"}, "/usr/bin/xfce4-session-settings \n"},
      {"", {"systemsettings", "xfce4-session-settings"}, "/usr/bin/systemsettings kcm_autostart\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    // The fixture's hooks run only once per test, so they are called by hand between cases.
    // Without this, started() would find the previous case's record.
    TearDown();
    SetUp();
    const ProgramRun run = openLoginItems(c.installed, c.desktop);
    expectRun(run, "ok\n", "", 0);
    // A lower bound on how long the client itself takes; the test without any settings program
    // expects the same.
    EXPECT_GE(run.seconds(), 0.4);
    const auto programs = started();
    ASSERT_EQ(programs.size(), 1u);
    const auto& [pid, commandLine] = *programs.begin();
    EXPECT_EQ(commandLine, c.expected);
    // Still running after the client has exited, in a session of its own, and
    // holding none of the client's streams.
    EXPECT_EQ(::kill(pid, 0), 0);
    // A process whose session id equals its own id leads a session, so it is detached from the
    // session the client ran in.
    EXPECT_EQ(::getsid(pid), pid);
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    // stat follows the /proc link to the open file, and an equal device number identifies
    // /dev/null. The script redirects only its echo, so these three descriptors are still the ones
    // the program was started with.
    for (const int fd : {0, 1, 2}) {
      struct stat st {};
      ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev) << "descriptor " << fd;
    }
  }
}

TEST_F(LoginItems, WithoutAnySettingsProgramItStillSaysOk) {
  const ProgramRun run = openLoginItems({}, "GNOME");
  expectRun(run, "ok\n", "", 0);
  EXPECT_GE(run.seconds(), 0.4);
}

}  // namespace
}  // namespace zelkakiv::test
