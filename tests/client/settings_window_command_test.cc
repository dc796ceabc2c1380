// settings-window end to end: the settings application (an X client whose
// embedded Info.plist names it) on a private Xvfb server, and the command run
// as a program by the same unprivileged user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/client/client_process.h"
#include "tests/support/sandbox_env.h"
#include "tests/windows/x_test_support.h"

namespace zelkakiv::test {
namespace {

constexpr uid_t kUser = 65534;

ProgramRun settingsWindow(const std::string& display) {
  ProgramOptions options;
  options.asUser = kUser;
  options.environment = {"PATH=/usr/bin:/bin"};
  if (!display.empty()) options.environment.push_back("DISPLAY=" + display);
  return runProgram(clientPath(), {"settings-window"}, options);
}

void expectLine(const ProgramRun& run, const std::string& line) {
  EXPECT_EQ(run.out, line + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(SettingsWindowCommand, ReportsTheLargeWindowBehindASmallOneThenNothingOnceTheAppHasExited) {
  ASSERT_SANDBOX();
  XvfbServer server;
  {
    // Without a window manager the server places windows exactly where asked.
    SettingsApp app({"640x480-20+30", "200x100+0+0"}, server.display(), kUser);
    expectLine(settingsWindow(server.display()), R"({"x":-20,"y":30,"width":640,"height":480})");
    app.quit();
  }
  expectLine(settingsWindow(server.display()), "{}");
}

TEST(SettingsWindowCommand, EverythingElseIsAnEmptyObject) {
  ASSERT_SANDBOX();
  XvfbServer server;
  {
    // Large windows that are not the settings application's: another owner,
    // and one kept above the others.
    SettingsApp app({"800x800+0+0,pid=1", "700x700+0+0,above", "299x800+0+0"}, server.display(), kUser);
    expectLine(settingsWindow(server.display()), "{}");
    expectLine(settingsWindow(""), "{}");  // no display to ask
  }
  // The settings application runs without windows; a large window belongs to nobody.
  SettingsApp windowless({}, "", kUser);
  expectLine(settingsWindow(server.display()), "{}");
}

// A server that admits only holders of a cookie (here: of none) refuses the
// client; Xlib's complaint ("Authorization required, ...") stays off the
// client's standard error, which carries only the client's own words.
TEST(SettingsWindowCommand, AServerThatRefusesTheClientLeavesStandardErrorEmpty) {
  ASSERT_SANDBOX();
  const std::string cookies = "/tmp/zk-no-cookies";
  std::ofstream(cookies).close();
  XvfbServer server({"-auth", cookies});
  SettingsApp windowless({}, "", kUser);
  expectLine(settingsWindow(server.display()), "{}");
  std::filesystem::remove(cookies);
}

}  // namespace
}  // namespace zelkakiv::test
