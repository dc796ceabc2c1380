// The window list as a real X server (Xvfb) gives it: front to back, only what
// is on screen, without desktop elements, with each window's owner, layer and
// bounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/windows/window_list.h"
#include "tests/support/sandbox_env.h"
#include "tests/windows/x_test_support.h"

namespace zelkakiv::windows {
namespace {

using test::SettingsApp;
using test::XvfbServer;

struct Expected {
  const char* what;
  std::optional<std::int64_t> pid;
  std::int64_t layer;
  WindowBounds bounds;
  std::string windowClass = {};
};

TEST(WindowList, FrontToBackWithOwnerLayerAndBounds) {
  ASSERT_SANDBOX();
  XvfbServer server;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  // Bottom to top.
  SettingsApp app(
      {"640x480-20+30", "500x400+100+100,framed,class=Gnome-control-center", "800x600+0+0,override", "1280x40+0+0,dock", "320x320+10+10,above",
       "1280x1024+0+0,desktop", "400x400+5+5,unmapped", "400x400+6+6,hidden", "350x350+7+7,pid=1", "360x360+8+8,nopid",
       "330x330+9+9,menu", "301x302+11+12,pid=4294967295", "300x300+1+2,border=3"},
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
      {"framed: the frame's bounds, the client's owner and class",
       self,
       kNormalLayer,
       {100, 100, 505, 420},
       "Gnome-control-center"},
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
    EXPECT_EQ(windows[i].windowClass, e.windowClass);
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

// An X server that completes the connection setup and hangs up on the first
// request: the connection breaks while Xlib is still opening the display.
class HangingUpServer {
 public:
  HangingUpServer() {
    // An abstract socket name is the first place a client looks for display
    // :N, and only one process can hold it, so the number is surely ours.
    for (number_ = 4000; number_ < 5000; ++number_) {
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 4) == 0) break;
      ::close(listener_);
      listener_ = -1;
    }
    // A process, not a thread: the list is asked for from a forked child, and
    // forking a process with a second thread could leave the child stuck on a
    // lock that thread held.
    server_ = ::fork();
    if (server_ == 0) {
      serve();
      _exit(0);
    }
    ::close(listener_);
  }
  ~HangingUpServer() {
    ::kill(server_, SIGKILL);
    int status = 0;
    ::waitpid(server_, &status, 0);
  }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  template <typename T>
  static void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  }

  // A little-endian setup reply: one screen with one 24-bit TrueColor visual.
  static std::string setupReply() {
    std::string body;
    put<std::uint32_t>(body, 1);                                         // release
    put<std::uint32_t>(body, 0x00200000);                                // resource id base
    put<std::uint32_t>(body, 0x001FFFFF);                                // resource id mask
    put<std::uint32_t>(body, 0);                                         // motion buffer
    put<std::uint16_t>(body, 4);                                         // vendor length
    put<std::uint16_t>(body, 65535);                                     // maximum request length
    body += std::string{1, 1, 0, 0, 32, 32, 8, static_cast<char>(255)};  // screens, formats, orders, units, keycodes
    put<std::uint32_t>(body, 0);
    body += "fake";
    body += std::string{24, 32, 32, 0, 0, 0, 0, 0};  // pixmap format
    put<std::uint32_t>(body, 0x100);                 // root
    put<std::uint32_t>(body, 0x20);                  // colormap
    put<std::uint32_t>(body, 0xFFFFFF);              // white
    put<std::uint32_t>(body, 0);                     // black
    put<std::uint32_t>(body, 0);                     // event masks
    for (const int v : {1280, 1024, 300, 240, 1, 1}) put<std::uint16_t>(body, static_cast<std::uint16_t>(v));
    put<std::uint32_t>(body, 0x21);                // root visual
    body += std::string{0, 0, 24, 1};              // backing stores, save unders, depth, depths
    body += std::string{24, 0, 1, 0, 0, 0, 0, 0};  // depth 24 with one visual
    put<std::uint32_t>(body, 0x21);
    body += std::string{4, 8};  // TrueColor, 8 bits per channel
    put<std::uint16_t>(body, 256);
    for (const std::uint32_t mask : {0xFF0000u, 0xFF00u, 0xFFu, 0u}) put<std::uint32_t>(body, mask);
    std::string reply{1, 0};
    put<std::uint16_t>(reply, 11);
    put<std::uint16_t>(reply, 0);
    put<std::uint16_t>(reply, static_cast<std::uint16_t>(body.size() / 4));
    return reply + body;
  }

  void serve() {
    for (;;) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      unsigned char request[12];
      if (::recv(peer, request, sizeof request, MSG_WAITALL) == sizeof request) {
        const std::size_t name = request[6] | (request[7] << 8);
        const std::size_t data = request[8] | (request[9] << 8);
        std::string skip(((name + 3) & ~3u) + ((data + 3) & ~3u), '\0');
        if (!skip.empty()) ::recv(peer, skip.data(), skip.size(), MSG_WAITALL);
        const std::string reply = setupReply();
        if (::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) {
          char first[4];
          ::recv(peer, first, sizeof first, 0);  // the first request, then hang up
        }
      }
      ::close(peer);
    }
  }

  int number_ = 0;
  int listener_ = -1;
  pid_t server_ = -1;
};

TEST(WindowList, AServerThatHangsUpWhileTheDisplayOpensGivesAnEmptyList) {
  ASSERT_SANDBOX();
  HangingUpServer server;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  // Xlib calls exit(1) in this case; the caller must go on with an empty list.
  EXPECT_TRUE(onScreenWindows().empty());
  EXPECT_TRUE(onScreenWindows().empty());
}

}  // namespace
}  // namespace zelkakiv::windows
