// The Debian package as an administrator meets it, in the root sandbox: dpkg
// installs it into a Debian system (tests/install/installed_system.h), the
// installed files are checked for owner and mode, the installed client pings
// the installed helper started the way the installed units say, and removal
// leaves only what the manual page says it leaves.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/install/installed_system.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kDeb = ZELKAKIV_DEB_PATH;
const std::string kClient = "/usr/bin/zelkakiv-xpc-client";
const std::string kCodesign = "/usr/bin/zelkakiv-codesign";
const std::string kHelper = "/usr/libexec/zelkakiv/zelkakiv-helper";
const std::string kUnitDir = "/usr/lib/zelkakiv/systemd";
const std::string kSocketUnit = "com.zelkaaudio.kiv.helper.socket";
const std::string kServiceUnit = "com.zelkaaudio.kiv.helper.service";
constexpr uid_t kUser = 65534;
const std::string kExecGroupName = ZELKAKIV_TEST_EXEC_GROUP_NAME;

// The exec group's number, as the package allocated it (none: -1).
gid_t installedExecGroup() {
  const group* entry = ::getgrnam(kExecGroupName.c_str());
  return entry == nullptr ? static_cast<gid_t>(-1) : entry->gr_gid;
}

std::string requirement(const std::string& identifier) {
  return "anchor apple generic and identifier \"" + identifier +
         "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         ZELKAKIV_TEST_TEAM_ID + "\"";
}

void install() {
  const ProgramRun run = runCommand({"/usr/bin/dpkg", "--install", kDeb});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  ASSERT_EQ(packageState("zelkakiv"), "ii");
}

ProgramRun purge() { return runCommand({"/usr/bin/dpkg", "--purge", "zelkakiv"}); }

// The value of `key` in a unit file ("" when absent).
std::string unitSetting(const std::string& unitFile, const std::string& key) {
  std::ifstream in(unitFile);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// The system as it was before the package came, taken once.
const Tree& systemBeforeInstallation() {
  static const Tree before = snapshot();
  return before;
}

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(prepareInstalledSystem());
    systemBeforeInstallation();
    if (packageState("zelkakiv") != "ii") install();
  }
};

// --- what is installed ----------------------------------------------------------

// Every file of the package, by type and mode; every path it lists (the
// directories it shares included) owned by root and not writable by group or
// others, as the helper's peer check and the client's unit check demand.
TEST_F(InstalledPackage, InstallsExactlyItsFilesOwnedByRootAndNotWritableByOthers) {
  const std::map<std::string, unsigned> expected = {
      {"/usr/bin/zelkakiv-xpc-client", S_IFREG | 02755},
      {"/usr/bin/zelkakiv-codesign", S_IFREG | 0755},
      {kHelper, S_IFREG | 0755},
      {kUnitDir + "/" + kSocketUnit, S_IFREG | 0644},
      {kUnitDir + "/" + kServiceUnit, S_IFREG | 0644},
      {"/usr/lib/tmpfiles.d/zelkakiv.conf", S_IFREG | 0644},
      {"/usr/share/man/man1/zelkakiv-xpc-client.1.gz", S_IFREG | 0644},
      {"/usr/share/man/man1/zelkakiv-codesign.1.gz", S_IFREG | 0644},
      {"/usr/share/man/man8/zelkakiv-helper.8.gz", S_IFREG | 0644},
      {"/usr/share/doc/zelkakiv/copyright", S_IFREG | 0644},
      {"/usr/share/doc/zelkakiv/changelog.Debian.gz", S_IFREG | 0644},
      {"/usr/share/lintian/overrides/zelkakiv", S_IFREG | 0644},
  };
  const ProgramRun listing = runCommand({"/usr/bin/dpkg-query", "--listfiles", "zelkakiv"});
  ASSERT_EQ(listing.exitStatus, 0) << listing.err;
  std::map<std::string, unsigned> files;
  std::istringstream lines(listing.out);
  for (std::string path; std::getline(lines, path);) {
    if (path == "/.") continue;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    // The client alone is set-group-ID, to the member-less exec group.
    EXPECT_EQ(st.st_gid, path == kClient ? installedExecGroup() : 0u) << path;
    EXPECT_EQ(st.st_mode & 022, 0u) << path;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
    } else {
      files[path] = st.st_mode;
    }
  }
  EXPECT_EQ(files, expected);
}

// The exec group was allocated from the system range (Debian's 100-999),
// without members, and the set-group-ID mode is recorded as an override, so
// upgrades keep it.
TEST_F(InstalledPackage, CreatesTheExecGroupWithoutMembersAndRecordsTheClientsMode) {
  const gid_t group = installedExecGroup();
  EXPECT_GE(group, 100u);
  EXPECT_LE(group, 999u);
  EXPECT_EQ(runCommand({"/usr/bin/getent", "group", kExecGroupName}).out,
            kExecGroupName + ":x:" + std::to_string(group) + ":\n");
  EXPECT_EQ(runCommand({"/usr/bin/dpkg-statoverride", "--list", kClient}).out,
            "root " + kExecGroupName + " 2755 " + kClient + "\n");
}

// Installing created the helper's staging parent, root-only, and enabled,
// started or linked nothing.
TEST_F(InstalledPackage, CreatesTheStagingParentAndStartsNothing) {
  struct stat st {};
  ASSERT_EQ(::lstat("/private/var/db", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  for (const std::string& unit : {kSocketUnit, kServiceUnit}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/systemd/system/" + unit))) << unit;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/systemd/system/sockets.target.wants/" + kSocketUnit)));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/run/" + kSocketUnit)));
}

// Nothing rewrote the programs after the build signed them.
TEST_F(InstalledPackage, ProgramsStillCarryTheMakersSignatures) {
  for (const auto& [program, identifier] : std::vector<std::pair<std::string, std::string>>{
           {kHelper, "com.zelkaaudio.kiv.helper"}, {kClient, "com.zelkaaudio.kiv.helper.client"}}) {
    const ProgramRun verify = runCommand({kCodesign, "verify", "--requirement", requirement(identifier), program});
    EXPECT_EQ(verify.exitStatus, 0) << program << ": " << verify.err;
    EXPECT_THAT(verify.out, HasSubstr(program + ": satisfies its requirement"));
  }
}

// The service starts the helper where it is installed, systemd accepts both
// units as installed, and the client finds them beside itself: without a
// system bus its status is "unknown", where units it could not find would be
// "notFound".
TEST_F(InstalledPackage, UnitsStartTheInstalledHelperAndTheClientFindsThem) {
  EXPECT_EQ(unitSetting(kUnitDir + "/" + kServiceUnit, "ExecStart"), kHelper);
  const ProgramRun verify = runCommand(
      {"/usr/bin/systemd-analyze", "verify", "--man=no", kUnitDir + "/" + kSocketUnit, kUnitDir + "/" + kServiceUnit});
  EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");
  // The analyzer leaves a marker of its own in /run/systemd.
  std::error_code ec;
  fs::remove("/run/systemd/systemd-units-load", ec);
  ::rmdir("/run/systemd");

  const ProgramRun status = runCommand({kClient, "status"}, kUser);
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(status.out, "unknown\n");
}

// The installed client reaches the installed helper, started on its first
// connection the way the installed units say (systemd-socket-activate stands
// in for systemd, which does not run in the sandbox).
TEST_F(InstalledPackage, ClientPingsTheHelperStartedBySocketActivation) {
  const std::string listen = unitSetting(kUnitDir + "/" + kSocketUnit, "ListenStream");
  const std::string socketMode = unitSetting(kUnitDir + "/" + kSocketUnit, "SocketMode");
  const std::string exec = unitSetting(kUnitDir + "/" + kServiceUnit, "ExecStart");
  ASSERT_EQ(listen, "/run/" + kSocketUnit);
  ASSERT_EQ(socketMode, "0666");
  ::unlink(listen.c_str());
  ASSERT_EQ(exec, kHelper);

  // The activator becomes the helper on the first connection; whatever
  // happens below, it is stopped (SIGTERM: the helper exits 0) and reaped.
  struct Activator {
    pid_t pid = -1;
    int status = -1;
    int stop() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        pid = -1;
      }
      return status;
    }
    ~Activator() { stop(); }
  } activator;
  activator.pid = ::fork();
  ASSERT_GE(activator.pid, 0);
  if (activator.pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    char* const argv[] = {const_cast<char*>("/usr/bin/systemd-socket-activate"), const_cast<char*>("-l"),
                          const_cast<char*>(listen.c_str()), const_cast<char*>(exec.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    ::execve(argv[0], argv, envp);
    _exit(127);
  }
  struct stat st {};
  for (int i = 0; i < 2000 && ::lstat(listen.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "systemd-socket-activate does not listen on " << listen;
  // systemd would make it SocketMode; the activator leaves it to the umask.
  ASSERT_EQ(::chmod(listen.c_str(), static_cast<mode_t>(std::stoul(socketMode, nullptr, 8))), 0);

  ProgramRun ping, version;
  {
    const PlainlyMapped plain({kClient});
    ping = runCommand({kClient, "ping"}, kUser);
    version = runCommand({kClient, "version"}, kUser);
  }
  const int status = activator.stop();
  ::unlink(listen.c_str());

  EXPECT_EQ(ping.exitStatus, 0) << ping.err;
  EXPECT_EQ(ping.out, "ZelKaKivHelper alive\n");
  EXPECT_EQ(version.exitStatus, 0) << version.err;
  EXPECT_EQ(version.out, "2.0.13\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper ended with " << status;
}

// --- removal ---------------------------------------------------------------------

class PackageRemoval : public InstalledPackage {
 protected:
  // What the helper and registration may have left on a system in use: a
  // plug-in, a staging directory preserved after a failed rollback (one under
  // /private/var/db, one inside a plug-in folder redirected to another volume),
  // and the links that `register` makes, made here by systemctl itself, which
  // edits them directly when systemd does not run.
  void leaveWhatUseLeaves() {
    const std::string bundle = "/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3/Contents";
    fs::create_directories(bundle);
    writeFile(bundle + "/Info.plist", "<plist/>\n", 0644);
    fs::create_directories(kPreservedInDb + "/previous");
    writeFile(kPreservedInDb + "/previous/plugin", "the old build\n", 0644);
    ::chmod(kPreservedInDb.c_str(), 0700);
    fs::create_directories(kRedirectTarget + "/" + kPreservedName);
    ::chmod((kRedirectTarget + "/" + kPreservedName).c_str(), 0700);
    fs::create_directory_symlink(kRedirectTarget, "/Library/Audio/Plug-Ins/Components");

    const ProgramRun link =
        runCommand({"/usr/bin/systemctl", "link", kUnitDir + "/" + kSocketUnit, kUnitDir + "/" + kServiceUnit});
    ASSERT_EQ(link.exitStatus, 0) << link.err;
    const ProgramRun enable = runCommand({"/usr/bin/systemctl", "enable", kSocketUnit});
    ASSERT_EQ(enable.exitStatus, 0) << enable.err;
    ASSERT_TRUE(fs::is_symlink("/etc/systemd/system/sockets.target.wants/" + kSocketUnit));
  }

  const std::string kPreservedInDb = "/private/var/db/.zelkakiv-helper.Ab3dEf7h";
  const std::string kRedirectTarget = "/Volumes/External/Components";
  const std::string kPreservedName = ".zelkakiv-helper.Zz9yXw8v";
};

// Removal takes every file of the package and every link registration made,
// and leaves exactly what the manual page says: the plug-in folders,
// /private/var/db and the preserved staging directories, each of which it
// names.
TEST_F(PackageRemoval, LeavesOnlyPluginsStagingAndItsParentAndNamesPreservedStaging) {
  ASSERT_NO_FATAL_FAILURE(leaveWhatUseLeaves());
  const Tree inUse = snapshot();

  const ProgramRun remove = runCommand({"/usr/bin/dpkg", "--remove", "zelkakiv"});
  ASSERT_EQ(remove.exitStatus, 0) << remove.out << remove.err;
  const std::string said = remove.out + remove.err;
  EXPECT_THAT(said, HasSubstr("left in place: " + kPreservedInDb + ","));
  EXPECT_THAT(said, HasSubstr("left in place: /Library/Audio/Plug-Ins/Components/" + kPreservedName + ","));
  const ProgramRun purged = purge();
  ASSERT_EQ(purged.exitStatus, 0) << purged.out << purged.err;
  EXPECT_EQ(packageState("zelkakiv"), "");

  Tree expected = systemBeforeInstallation();
  for (const auto& [path, entry] : inUse) {
    // The exec group stays, so that its number is not taken by another;
    // /run/adduser is the lock file of addgroup, which allocated it.
    for (const std::string kept : {"/private/var/db", "/Library/Audio", "/Volumes/External/Components", "/etc/group",
                                   "/etc/gshadow", "/etc/group-", "/etc/gshadow-", "/run/adduser"}) {
      if (path == kept || path.rfind(kept + "/", 0) == 0) expected[path] = entry;
    }
  }
  EXPECT_THAT(differences(expected, snapshot()), IsEmpty());
}

// Where systemd runs, installing asks it for nothing, an upgrade stops a
// registered helper so that the next connection starts the new one, and
// removal stops the socket and the service, disables them and reloads. A
// stand-in systemctl records the calls.
TEST_F(PackageRemoval, WithSystemdRunningStopsDisablesAndReloadsThroughSystemctl) {
  ASSERT_EQ(purge().exitStatus, 0);
  const std::string log = scratchDirectory() + "/systemctl.log";
  const std::string standin = scratchDirectory() + "/systemctl";
  writeFile(standin, "#!/bin/sh\necho \"$*\" >> " + log + "\ncase \"$1\" in show) echo loaded ;; esac\nexit 0\n", 0755);
  writeFile(log, "", 0644);
  fs::create_directories("/run/systemd/system");
  ASSERT_EQ(::mount(standin.c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr), 0);
  struct Restore {
    ~Restore() {
      ::umount2("/usr/bin/systemctl", MNT_DETACH);
      std::error_code ec;
      fs::remove_all("/run/systemd", ec);
    }
  } restore;
  auto calls = [&] {
    std::vector<std::string> lines;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    writeFile(log, "", 0644);
    return lines;
  };

  install();
  EXPECT_THAT(calls(), IsEmpty()) << "a fresh installation asks systemd for nothing";

  install();  // the same version again: an upgrade
  EXPECT_EQ(calls(), (std::vector<std::string>{"show --property=LoadState --value " + kServiceUnit, "daemon-reload",
                                               "stop " + kServiceUnit}));

  for (const std::string& unit : {kSocketUnit, kServiceUnit}) {
    fs::create_symlink(kUnitDir + "/" + unit, "/etc/systemd/system/" + unit);
  }
  const ProgramRun remove = runCommand({"/usr/bin/dpkg", "--remove", "zelkakiv"});
  for (const std::string& unit : {kSocketUnit, kServiceUnit}) fs::remove("/etc/systemd/system/" + unit);
  ASSERT_EQ(remove.exitStatus, 0) << remove.out << remove.err;
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "show --property=LoadState --value " + kSocketUnit,
                         "show --property=LoadState --value " + kServiceUnit,
                         "stop " + kSocketUnit + " " + kServiceUnit,
                         "--no-reload disable " + kSocketUnit + " " + kServiceUnit,
                         "daemon-reload",
                     }));
  EXPECT_EQ(purge().exitStatus, 0);
}

// --- the manager application's library --------------------------------------------

// libzelkakiv-manager1 and libzelkakiv-manager-dev, installed beside nothing
// else of ours: a C program is built against them the way the manager
// application's build would (pkg-config), runs through the dynamic linker's
// cache, and reports that no helper answers; purging both leaves no file.
TEST(ManagerLibraryPackages, BuildAndRunAProgramAndLeaveNothingWhenPurged) {
  ASSERT_NO_THROW(prepareInstalledSystem());
  if (packageState("zelkakiv") != "") {
    ASSERT_EQ(purge().exitStatus, 0);
  }
  const Tree before = snapshot();

  const ProgramRun installed = runCommand({"/usr/bin/dpkg", "--install", ZELKAKIV_MANAGER_DEB_PATH,
                                           ZELKAKIV_MANAGER_DEV_DEB_PATH});
  ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
  const std::string libdir = "/usr/lib/" ZELKAKIV_TEST_LIBRARY_ARCHITECTURE;
  for (const auto& [path, mode] : std::vector<std::pair<std::string, unsigned>>{
           {libdir + "/libzelkakiv-manager.so.1.0.0", S_IFREG | 0644},
           {"/usr/include/zelkakiv/manager.h", S_IFREG | 0644},
           {libdir + "/pkgconfig/libzelkakiv-manager.pc", S_IFREG | 0644},
           {"/usr/share/man/man3/libzelkakiv-manager.3.gz", S_IFREG | 0644}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode, mode) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;
  }
  EXPECT_EQ(fs::read_symlink(libdir + "/libzelkakiv-manager.so.1"), "libzelkakiv-manager.so.1.0.0");
  EXPECT_EQ(fs::read_symlink(libdir + "/libzelkakiv-manager.so"), "libzelkakiv-manager.so.1");

  const std::string dir = scratchDirectory();
  writeFile(dir + "/manager.c",
            "#include <stdio.h>\n"
            "#include <zelkakiv/manager.h>\n"
            "int main(void) {\n"
            "  zelkakiv_manager_error error;\n"
            "  int code = zelkakiv_manager_attest(&error);\n"
            "  printf(\"%d %d\\n\", code, error.code);\n"
            "  return 0;\n"
            "}\n",
            0644);
  const ProgramRun built = runCommand(
      {"/bin/sh", "-c",
       "cc -Wall -Werror -o \"$1/manager\" \"$1/manager.c\" $(pkg-config --cflags --libs libzelkakiv-manager) && "
       "c++ -std=c++20 -Wall -Werror -fsyntax-only -x c++ \"$1/manager.c\"",
       "sh", dir});
  ASSERT_EQ(built.exitStatus, 0) << built.out << built.err;
  const ProgramRun ran = runCommand({dir + "/manager"});
  EXPECT_EQ(ran.exitStatus, 0) << ran.err;
  EXPECT_EQ(ran.out, "1 1\n") << "no helper listens, so it is unreachable";

  const ProgramRun purged =
      runCommand({"/usr/bin/dpkg", "--purge", "libzelkakiv-manager-dev", "libzelkakiv-manager1"});
  ASSERT_EQ(purged.exitStatus, 0) << purged.out << purged.err;
  std::vector<std::string> left;
  for (const std::string& difference : differences(before, snapshot())) {
    // The dynamic linker's cache is rebuilt, to the same contents.
    if (difference != "changed /etc/ld.so.cache") left.push_back(difference);
  }
  EXPECT_THAT(left, IsEmpty());
}

}  // namespace
}  // namespace zelkakiv::test
