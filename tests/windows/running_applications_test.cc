// Running applications are found by the bundle identifier in their
// executable's embedded Info.plist.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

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
  test::SettingsApp first({}, "");
  test::SettingsApp second({}, "");
  const std::vector<pid_t> pids = runningApplicationsWithBundleIdentifier(kSettings);
  EXPECT_TRUE(listed(first.pid(), pids));
  EXPECT_TRUE(listed(second.pid(), pids));
  EXPECT_FALSE(listed(::getpid(), pids)) << "this test carries no Info.plist";
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));

  EXPECT_TRUE(runningApplicationsWithBundleIdentifier("com.apple.systempreference").empty());
  EXPECT_TRUE(runningApplicationsWithBundleIdentifier("").empty());

  const pid_t gone = first.pid();
  first.quit();
  EXPECT_FALSE(listed(gone, runningApplicationsWithBundleIdentifier(kSettings)));
}

TEST(RunningApplications, AnotherUsersProcessesAreLeftOutQuietly) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root, to run an application as another user";
  test::SettingsApp rootsApp({}, "");
  const pid_t pid = rootsApp.pid();
  const int rc = test::runAs([pid] {
    const std::vector<pid_t> seen = runningApplicationsWithBundleIdentifier(kSettings);
    return listed(pid, seen) ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zelkakiv::windows
