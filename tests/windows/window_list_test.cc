// The window list as a real X server (Xvfb) gives it: front to back, only what
// is on screen, without desktop elements, with each window's owner, layer and
// bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/windows/window_list.h"
#include "tests/support/sandbox_env.h"
#include "tests/windows/x_test_support.h"

namespace zelkakiv::windows {
namespace {

using testing::SettingsApp;
using testing::XvfbServer;

struct Expected {
  const char* what;
  std::optional<std::int64_t> pid;
  std::int64_t layer;
  WindowBounds bounds;
};

TEST(WindowList, FrontToBackWithOwnerLayerAndBounds) {
  ASSERT_SANDBOX();
  XvfbServer server;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  // Bottom to top.
  SettingsApp app({"640x480-20+30", "500x400+100+100,framed", "800x600+0+0,override", "1280x40+0+0,dock",
                   "320x320+10+10,above", "1280x1024+0+0,desktop", "400x400+5+5,unmapped", "400x400+6+6,hidden",
                   "350x350+7+7,pid=1", "360x360+8+8,nopid", "330x330+9+9,menu", "301x302+11+12,pid=4294967295",
                   "300x300+1+2,border=3"},
                  server.display());
  const std::int64_t self = app.pid();
  const Expected expected[] = {
      {"border counts", self, kNormalLayer, {1, 2, 306, 306}},
      {"32-bit owner read unsigned", 4294967295, kNormalLayer, {11, 12, 301, 302}},
      {"menu", self, kPopUpMenuLayer, {9, 9, 330, 330}},
      {"no owner stated", std::nullopt, kNormalLayer, {8, 8, 360, 360}},
      {"another owner", 1, kNormalLayer, {7, 7, 350, 350}},
      {"kept above", self, kFloatingLayer, {10, 10, 320, 320}},
      {"dock", self, kDockLayer, {0, 0, 1280, 40}},
      {"override-redirect", self, kPopUpMenuLayer, {0, 0, 800, 600}},
      {"framed: the frame's bounds, the client's owner", self, kNormalLayer, {100, 100, 505, 420}},
      {"ordinary, partly off screen", self, kNormalLayer, {-20, 30, 640, 480}},
  };
  const std::vector<WindowRecord> windows = onScreenWindows();
  ASSERT_EQ(windows.size(), std::size(expected));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.what);
    EXPECT_EQ(windows[i].ownerPid, e.pid);
    EXPECT_EQ(windows[i].layer, e.layer);
    ASSERT_TRUE(windows[i].bounds.has_value());
    EXPECT_EQ(windows[i].bounds->x, e.bounds.x);
    EXPECT_EQ(windows[i].bounds->y, e.bounds.y);
    EXPECT_EQ(windows[i].bounds->width, e.bounds.width);
    EXPECT_EQ(windows[i].bounds->height, e.bounds.height);
  }
  app.quit();
  EXPECT_TRUE(onScreenWindows().empty()) << "windows of an exited client are gone";
}

TEST(WindowList, WithoutADisplayTheListIsEmpty) {
  ASSERT_SANDBOX();
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(onScreenWindows().empty());
  ::setenv("DISPLAY", ":64999", 1);
  EXPECT_TRUE(onScreenWindows().empty());
  ::setenv("DISPLAY", "no such display", 1);
  EXPECT_TRUE(onScreenWindows().empty());
}

}  // namespace
}  // namespace zelkakiv::windows
