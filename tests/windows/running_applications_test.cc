// Running applications are found by the bundle identifier in their
// executable's embedded Info.plist.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/windows/running_applications.h"
#include "tests/support/sandbox_env.h"
#include "tests/windows/x_test_support.h"

namespace zelkakiv::windows {
namespace {

constexpr const char* kSettings = "com.apple.systempreferences";

bool listed(pid_t pid, const std::vector<pid_t>& pids) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(RunningApplications, FoundByEmbeddedBundleIdentifierWhileRunning) {
  // Each constructor returns only after its fixture has reported ready, so both programs are
  // running before the list is taken. The empty display leaves DISPLAY out of their environment.
  test::SettingsApp first({}, "");
  test::SettingsApp second({}, "");
  const std::vector<pid_t> pids = runningApplicationsWithBundleIdentifier(kSettings);
  EXPECT_TRUE(listed(first.pid(), pids));
  EXPECT_TRUE(listed(second.pid(), pids));
  EXPECT_FALSE(listed(::getpid(), pids)) << "this test carries no Info.plist";
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));

  // One letter short of the real identifier, so a prefix match would fail here.
  EXPECT_TRUE(runningApplicationsWithBundleIdentifier("com.apple.systempreference").empty());
  EXPECT_TRUE(runningApplicationsWithBundleIdentifier("").empty());

  // quit() resets the stored pid to -1, so it is copied first. quit() also waits for the exit, so
  // the process is already reaped when the list is taken again.
  const pid_t gone = first.pid();
  first.quit();
  EXPECT_FALSE(listed(gone, runningApplicationsWithBundleIdentifier(kSettings)));
}

// The desktops' settings applications carry no Info.plist: they are known by
// their program's file name, wherever it lies.
TEST(RunningApplications, FoundByTheirExecutablesFileName) {
  char directory[] = "/tmp/zk-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string program = std::string(directory) + "/systemsettings";
  // Any program that keeps running will do, since only the file name of the copy matters.
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), "systemsettings", "60", static_cast<char*>(nullptr));
    // Leaves without returning into the test framework, which would otherwise go on in two
    // processes.
    _exit(127);
  }
  // Found once it runs the program (the fork runs the test's own first).
  std::vector<pid_t> found;
  // At most 2000 tries with a pause of 1 ms after each miss, so about two seconds or a little
  // more; if the child never shows up, the expectation after the loop reports it.
  for (int i = 0; i < 2000 && !listed(child, found); ++i) {
    found = runningProcessesOfExecutables({"gnome-control-center", "systemsettings"});
    if (!listed(child, found)) ::usleep(1000);
  }
  EXPECT_TRUE(listed(child, found));
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  // One letter short again: the file name has to match as a whole.
  EXPECT_FALSE(listed(child, runningProcessesOfExecutables({"systemsetting", "gnome-control-center"})));
  EXPECT_TRUE(runningProcessesOfExecutables({}).empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(directory);
}

TEST(RunningApplications, AnotherUsersProcessesAreLeftOutQuietly) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root, to run an application as another user";
  test::SettingsApp rootsApp({}, "");
  const pid_t pid = rootsApp.pid();
  // The lambda gives 1 if root's process is seen, so the expected 0 stands for a list without it.
  const int rc = test::runAs([pid] {
    const std::vector<pid_t> seen = runningApplicationsWithBundleIdentifier(kSettings);
    return listed(pid, seen) ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zelkakiv::windows
