// The settings window's line: the first window of the list (front to back)
// that belongs to one of the given processes or has one of the given X window
// classes (compared without regard to case), lies in the layer of ordinary
// windows and is at least 300 by 300, as {"x":X,"y":Y,"width":W,"height":H};
// "{}" when there is none. A pure function; raises nothing but bad_alloc.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/window_list.h"

namespace zelkakiv::client {

inline constexpr double kMinimumSettingsWindowSide = 300.0;

std::string settingsWindowLine(const std::vector<pid_t>& settingsPids,
                               const std::vector<windows::WindowRecord>& windowList,
                               const std::vector<std::string_view>& settingsClasses = {});

}  // namespace zelkakiv::client
