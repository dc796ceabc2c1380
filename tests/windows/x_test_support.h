// X for tests: a private Xvfb server on a display number it picks itself, and
// the settings-application fixture (an X client whose embedded Info.plist
// names the settings application) run as a child process. Both are stopped
// when their objects go away. Xvfb writes under /tmp, so tests that start it
// run in the root sandbox.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkakiv::test {

class XvfbServer {
 public:
  // extraArguments: more of Xvfb's options, such as "-auth FILE".
  explicit XvfbServer(const std::vector<std::string>& extraArguments = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const noexcept { return display_; }

 private:
  pid_t server_ = -1;
  std::string display_;
};

// zelkakiv-settings-app-fixture in the build tree.
std::string settingsAppFixturePath();

class SettingsApp {
 public:
  // Starts the fixture with the given window arguments (see the fixture) and
  // waits until its windows are on screen. display: DISPLAY for it, or none.
  SettingsApp(const std::vector<std::string>& windows, const std::string& display,
              std::optional<uid_t> user = std::nullopt);
  ~SettingsApp();
  SettingsApp(const SettingsApp&) = delete;
  SettingsApp& operator=(const SettingsApp&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Closes its standard input and waits until it has exited.
  void quit();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace zelkakiv::test
