#include "client/settings_window_command.h"

#include <string_view>
#include <vector>

#include "client/output.h"
#include "client/settings_window_geometry.h"
#include "platform/windows/running_applications.h"
#include "platform/windows/window_list.h"

namespace zelkakiv::client {

namespace {

constexpr std::string_view kSettingsBundleIdentifier = "com.apple.systempreferences";
// The desktops' own settings applications, GNOME Settings and KDE System
// Settings: the file names of their programs, and the classes of their X
// windows, for a window that states no owner or one from another pid
// namespace (a sandboxed application).
const std::vector<std::string_view> kSettingsExecutables = {"gnome-control-center", "systemsettings"};
const std::vector<std::string_view> kSettingsWindowClasses = {"gnome-control-center", "systemsettings"};

}  // namespace

void cmdSettingsWindow() {
  std::vector<pid_t> pids = windows::runningApplicationsWithBundleIdentifier(kSettingsBundleIdentifier);
  const std::vector<pid_t> desktopSettings = windows::runningProcessesOfExecutables(kSettingsExecutables);
  pids.insert(pids.end(), desktopSettings.begin(), desktopSettings.end());
  // Without the settings application there is nothing to look for, and the
  // window server is not asked.
  if (pids.empty()) printAndExit("{}");
  printAndExit(settingsWindowLine(pids, windows::onScreenWindows(), kSettingsWindowClasses));
}

}  // namespace zelkakiv::client
