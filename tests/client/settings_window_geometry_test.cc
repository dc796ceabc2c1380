// Which window is the settings window, and the exact line that reports it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/settings_window_geometry.h"

namespace zelkakiv::client {
namespace {

using windows::WindowBounds;
using windows::WindowRecord;

// A window of this process is what the helpers below build unless a case names another owner.
constexpr pid_t kSettings = 4242;
constexpr pid_t kOtherSettings = 77;
// Two processes are listed so that the cases can show a window of either one counts: most rows use
// 4242, one uses 77.
const std::vector<pid_t> kPids = {kOtherSettings, kSettings};
// Each ordered comparison with NaN is false, so a size test written as "skip when below 300" would
// let such a window through; the rows that use this value catch that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults, a listed owner and layer 0, already qualify, so a row that gives only four numbers
// tests geometry alone. Passing std::nullopt makes a window that states no owner or no layer,
// which differs from stating 0.
WindowRecord window(double x, double y, double w, double h, std::optional<std::int64_t> pid = kSettings,
                    std::optional<std::int64_t> layer = 0) {
  return WindowRecord{pid, layer, WindowBounds{x, y, w, h}};
}

// Owner and layer qualify here, so only the absent bounds can rule the window out.
WindowRecord withoutBounds() { return WindowRecord{kSettings, 0, std::nullopt}; }

// The windows stand front to back, and the line is compared whole, so key order and the lack of
// spaces are part of what is checked.
struct Case {
  const char* what;
  std::vector<WindowRecord> windows;
  const char* line;
};

// A window that fails any condition is passed over and the search goes on behind it; "{}" results
// when none is left. Position has no lower limit, but it must be a number that fits 64 bits, just
// as the size must.
TEST(SettingsWindowLine, FirstQualifyingWindowFrontToBack) {
  // Truncation toward zero turns -12.9 into -12, where rounding down would give -13, and -0.5 into
  // a plain 0 without a sign. The lowest position accepted is -2^63, which a double holds exactly;
  // -1e19 lies beyond it and drops the window.
  const Case cases[] = {
      {"no windows", {}, "{}"},
      {"one window", {window(10, 20, 800, 600)}, R"({"x":10,"y":20,"width":800,"height":600})"},
      {"exactly 300 by 300", {window(0, 0, 300, 300)}, R"({"x":0,"y":0,"width":300,"height":300})"},
      {"299.9 wide", {window(0, 0, 299.9, 300)}, "{}"},
      {"299.9 high", {window(0, 0, 300, 299.9)}, "{}"},
      {"small window in front is skipped",
       {window(5, 5, 200, 100), window(-20, 30, 640, 480)},
       R"({"x":-20,"y":30,"width":640,"height":480})"},
      {"two qualifying: the front one",
       {window(1, 2, 500, 500), window(3, 4, 900, 900)},
       R"({"x":1,"y":2,"width":500,"height":500})"},
      {"another instance's window counts",
       {window(7, 8, 400, 400, kOtherSettings)},
       R"({"x":7,"y":8,"width":400,"height":400})"},
      {"other owner in front",
       {window(0, 0, 1000, 1000, 1), window(50, 60, 400, 400)},
       R"({"x":50,"y":60,"width":400,"height":400})"},
      {"no owner", {window(0, 0, 1000, 1000, std::nullopt)}, "{}"},
      {"layer not 0", {window(0, 0, 1000, 1000, kSettings, 3), window(0, 0, 1000, 1000, kSettings, 101)}, "{}"},
      {"layer negative", {window(0, 0, 1000, 1000, kSettings, -1)}, "{}"},
      {"no layer", {window(0, 0, 1000, 1000, kSettings, std::nullopt)}, "{}"},
      {"menu in front of the window",
       {window(0, 0, 1000, 1000, kSettings, 101), window(9, 9, 300, 300)},
       R"({"x":9,"y":9,"width":300,"height":300})"},
      {"no bounds", {withoutBounds(), window(1, 1, 300, 300)}, R"({"x":1,"y":1,"width":300,"height":300})"},
      {"negative position", {window(-1440, -5, 800, 600)}, R"({"x":-1440,"y":-5,"width":800,"height":600})"},
      {"fractions truncate toward zero",
       {window(12.9, -12.9, 300.99, 450.5)},
       R"({"x":12,"y":-12,"width":300,"height":450})"},
      {"minus a half prints 0", {window(-0.5, -0.999, 300, 300)}, R"({"x":0,"y":0,"width":300,"height":300})"},
      {"size not a number", {window(0, 0, kNaN, 400), window(0, 0, 400, kNaN)}, "{}"},
      {"position not a number",
       {window(kNaN, 0, 400, 400), window(2, 2, 400, 400)},
       R"({"x":2,"y":2,"width":400,"height":400})"},
      {"infinite size", {window(0, 0, kInf, 400)}, "{}"},
      {"too large for 64 bits", {window(1e300, 0, 400, 400), window(0, -1e19, 400, 400)}, "{}"},
      {"largest 64-bit values",
       {window(-9223372036854775808.0, 0, 400, 400)},
       R"({"x":-9223372036854775808,"y":0,"width":400,"height":400})"},
  };
  for (const Case& c : cases) {
    // The rows all fail at the same statement, so the trace is what tells them apart.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(settingsWindowLine(kPids, c.windows), c.line);
  }
}

TEST(SettingsWindowLine, OwnerMustBeAThirtyTwoBitProcessIdentifier) {
  // A value that wraps to a settings pid when cut to 32 bits names another process.
  const std::int64_t wrapped = (std::int64_t{1} << 32) + kSettings;
  // This is 4242 - 4294967296 = -4294963054, whose low 32 bits are 4242 again, so a plain cast
  // would take it for the settings process.
  const std::int64_t negativeWrapped = kSettings - (std::int64_t{1} << 32);
  // Cut to 32 bits, 4294967295 becomes -1 and the lowest 64-bit value becomes 0; neither is a
  // listed pid.
  for (const std::int64_t owner : {wrapped, negativeWrapped, std::int64_t{4294967295}, std::int64_t{-1},
                                   std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(settingsWindowLine(kPids, {window(0, 0, 400, 400, owner)}), "{}");
  }
  // The rule is about range, not sign: -5 fits in 32 bits and is listed, so it matches.
  EXPECT_EQ(settingsWindowLine({-5}, {window(0, 0, 400, 400, -5)}), R"({"x":0,"y":0,"width":400,"height":400})");
}

// GNOME Settings and KDE System Settings are known by their X window class
// too: a window that states no owner, or one the client cannot see.
TEST(SettingsWindowLine, AWindowOfASettingsClassCountsWhateverItsOwner) {
  const std::vector<std::string_view> classes = {"gnome-control-center", "systemsettings"};
  // Size and layer qualify here, leaving class and owner as the only things a row varies.
  const auto ofClass = [](std::string windowClass, std::optional<std::int64_t> owner) {
    WindowRecord w = window(3, 4, 500, 500, owner);
    w.windowClass = std::move(windowClass);
    return w;
  };
  // The class is compared whole and without regard to capitals: a single extra character, or a
  // class that is only the beginning of a known one, does not match.
  const struct {
    const char* what;
    WindowRecord window;
    const char* line;
  } cases[] = {
      {"GNOME's class as GTK capitalises it", ofClass("Gnome-control-center", std::nullopt),
       R"({"x":3,"y":4,"width":500,"height":500})"},
      {"KDE's class, another owner", ofClass("systemsettings", 1), R"({"x":3,"y":4,"width":500,"height":500})"},
      {"a longer class", ofClass("systemsettings5", std::nullopt), "{}"},
      {"a shorter class", ofClass("gnome-control", std::nullopt), "{}"},
      {"no class", ofClass("", std::nullopt), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With no pids given, a window can count through its class alone.
    EXPECT_EQ(settingsWindowLine({}, {c.window}, classes), c.line);
  }
  // The same window counted in the table above; without the class list its owner, 1, decides, and
  // that is not listed.
  EXPECT_EQ(settingsWindowLine({}, {ofClass("systemsettings", 1)}), "{}") << "no classes given";
}

// This window would count with kPids, so the empty pid list alone accounts for the result.
TEST(SettingsWindowLine, NoSettingsProcessesMatchNothing) {
  EXPECT_EQ(settingsWindowLine({}, {window(0, 0, 400, 400)}), "{}");
}

}  // namespace
}  // namespace zelkakiv::client
