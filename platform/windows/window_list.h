// The on-screen windows of the X server, front to back, without desktop
// elements. Empty when no display can be reached, the connection breaks or the
// server does not answer within 10 seconds. Never raises except on allocation
// failure, never ends the process and never writes on standard error: the
// server is asked from a child process (Xlib may call exit, and Xlib and
// libxcb report a refused connection on descriptor 2, which the child points
// at /dev/null), so the caller must be single-threaded. Only X clients are
// listed: a native Wayland window is invisible to X.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkakiv::windows {

// Layers of windows: 0 is that of ordinary application windows; the others
// lie above them.
inline constexpr std::int64_t kNormalLayer = 0;
inline constexpr std::int64_t kFloatingLayer = 3;     // kept above others
inline constexpr std::int64_t kDockLayer = 20;        // docks and panels
inline constexpr std::int64_t kStatusLayer = 25;      // notifications
inline constexpr std::int64_t kPopUpMenuLayer = 101;  // menus, tool tips, override-redirect windows

struct WindowBounds {
  double x = 0;  // root-window coordinates of the outer top-left corner
  double y = 0;
  double width = 0;  // outer size, border included
  double height = 0;
};

// The longest X window class a record carries; a longer one is cut.
inline constexpr std::size_t kMaxWindowClass = 63;

struct WindowRecord {
  std::optional<std::int64_t> ownerPid;  // _NET_WM_PID as the window states it; absent when it states none
  std::optional<std::int64_t> layer;
  std::optional<WindowBounds> bounds;
  std::string windowClass = {};  // the class part of WM_CLASS as the window states it; "" when none
};

// The display named by DISPLAY, as Xlib finds it.
std::vector<WindowRecord> onScreenWindows();

}  // namespace zelkakiv::windows
