#include "client/settings_window_command.h"

#include <string_view>

#include "client/output.h"
#include "client/settings_window_geometry.h"
#include "platform/windows/running_applications.h"
#include "platform/windows/window_list.h"

namespace zelkakiv::client {

namespace {

constexpr std::string_view kSettingsBundleIdentifier = "com.apple.systempreferences";

}  // namespace

void cmdSettingsWindow() {
  const std::vector<pid_t> pids = windows::runningApplicationsWithBundleIdentifier(kSettingsBundleIdentifier);
  // Without the settings application there is nothing to look for, and the
  // window server is not asked.
  if (pids.empty()) printAndExit("{}");
  printAndExit(settingsWindowLine(pids, windows::onScreenWindows()));
}

}  // namespace zelkakiv::client
