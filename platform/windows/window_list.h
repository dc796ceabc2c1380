// The on-screen windows of the X server, front to back, without desktop
// elements. Empty when no display can be reached, the connection breaks or the
// server does not answer within 10 seconds. Never raises except on allocation
// failure, and never ends the process: the server is asked from a child
// process (Xlib may call exit), so the caller must be single-threaded.
#pragma once

#include <cstdint>
#include <optional>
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

struct WindowRecord {
  std::optional<std::int64_t> ownerPid;  // _NET_WM_PID as the window states it; absent when it states none
  std::optional<std::int64_t> layer;
  std::optional<WindowBounds> bounds;
};

// The display named by DISPLAY, as Xlib finds it.
std::vector<WindowRecord> onScreenWindows();

}  // namespace zelkakiv::windows
