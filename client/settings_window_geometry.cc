#include "client/settings_window_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zelkakiv::client {

namespace {

// Truncation toward zero, for a value that has an integer to truncate to.
// Window servers never report coordinates that are not finite or that do not
// fit 64 bits; such a window is treated like one without usable bounds.
std::optional<std::int64_t> truncated(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  if (whole < -kLimit || whole >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

bool ownedBy(const windows::WindowRecord& w, const std::vector<pid_t>& pids) {
  if (!w.ownerPid) return false;
  const std::int64_t owner = *w.ownerPid;
  // Only a value that is itself a 32-bit process identifier names a process;
  // a larger one must not alias one by wrapping around.
  if (owner < std::numeric_limits<std::int32_t>::min() || owner > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  return std::find(pids.begin(), pids.end(), static_cast<pid_t>(owner)) != pids.end();
}

// X window classes are capitalised by some toolkits ("Gnome-control-center").
bool hasClass(const windows::WindowRecord& w, const std::vector<std::string_view>& classes) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return !w.windowClass.empty() && std::any_of(classes.begin(), classes.end(), [&](std::string_view c) {
           return std::equal(c.begin(), c.end(), w.windowClass.begin(), w.windowClass.end(),
                             [&](char a, char b) { return lower(a) == lower(b); });
         });
}

}  // namespace

std::string settingsWindowLine(const std::vector<pid_t>& settingsPids,
                               const std::vector<windows::WindowRecord>& windowList,
                               const std::vector<std::string_view>& settingsClasses) {
  for (const windows::WindowRecord& w : windowList) {
    if (!ownedBy(w, settingsPids) && !hasClass(w, settingsClasses)) continue;
    if (!w.layer || *w.layer != windows::kNormalLayer) continue;
    if (!w.bounds) continue;
    const windows::WindowBounds& b = *w.bounds;
    // Comparisons with NaN are false, so a size that is not a number fails here.
    if (!(b.width >= kMinimumSettingsWindowSide && b.height >= kMinimumSettingsWindowSide)) continue;
    const auto x = truncated(b.x);
    const auto y = truncated(b.y);
    const auto width = truncated(b.width);
    const auto height = truncated(b.height);
    if (!x || !y || !width || !height) continue;
    return "{\"x\":" + std::to_string(*x) + ",\"y\":" + std::to_string(*y) + ",\"width\":" + std::to_string(*width) +
           ",\"height\":" + std::to_string(*height) + "}";
  }
  return "{}";
}

}  // namespace zelkakiv::client
