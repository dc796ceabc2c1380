#include "platform/windows/window_list.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_library.h"
#include "platform/posix/unique_fd.h"

// Xlib's headers define macros such as None, Bool and Status: they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelkakiv::windows {

namespace {

// Xlib is loaded only in the child that asks the server: the client, which
// lists windows for one command alone, starts without it and the half-dozen
// libraries it brings.
// clang-format off
#define ZELKAKIV_XLIB_CALLS(CALL)                                                                              \
  CALL(XSetErrorHandler) CALL(XSetIOErrorHandler) CALL(XSetIOErrorExitHandler)                                 \
  CALL(XOpenDisplay) CALL(XCloseDisplay) CALL(XFree)                                                           \
  CALL(XQueryTree) CALL(XInternAtoms) CALL(XGetWindowProperty) CALL(XGetWindowAttributes) CALL(XGetClassHint)
// clang-format on

struct XlibCalls {
  ZELKAKIV_XLIB_CALLS(ZELKAKIV_SYSTEM_CALL_MEMBER)
};

const XlibCalls* xlib = nullptr;

// Every call found in the system's libX11, or none (no X library: no display).
const XlibCalls* loadXlib() noexcept {
  return loadSystemCalls<XlibCalls>(
      "libX11.so.6", [](SystemLibrary& library, XlibCalls& calls) { ZELKAKIV_XLIB_CALLS(ZELKAKIV_SYSTEM_CALL_FIND) });
}

// Windows come and go while they are listed: a request about one that has
// just gone answers with an error that Xlib's default handler would turn into
// exit(1). Errors are answered by the failing call's return value instead.
int ignoreProtocolError(Display*, XErrorEvent*) { return 0; }

// A broken connection: returning from both handlers makes the call in flight
// fail, and every later one too, instead of ending the process.
int ignoreIoError(Display*) { return 0; }
void ignoreIoErrorExit(Display*, void*) {}

class Connection {
 public:
  Connection()
      : previousError_(xlib->XSetErrorHandler(ignoreProtocolError)),
        previousIoError_(xlib->XSetIOErrorHandler(ignoreIoError)),
        display_(xlib->XOpenDisplay(nullptr)) {
    if (display_ != nullptr) xlib->XSetIOErrorExitHandler(display_, ignoreIoErrorExit, nullptr);
  }
  ~Connection() {
    if (display_ != nullptr) xlib->XCloseDisplay(display_);
    xlib->XSetIOErrorHandler(previousIoError_);
    xlib->XSetErrorHandler(previousError_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const noexcept { return display_; }

 private:
  XErrorHandler previousError_;
  XIOErrorHandler previousIoError_;
  Display* display_;
};

struct XFreeDeleter {
  void operator()(void* p) const noexcept {
    if (p != nullptr) xlib->XFree(p);
  }
};

// Most items read from one property; lists of window types and states are short.
constexpr long kMaxPropertyItems = 64;
// How far below a top-level window its client window is looked for; window
// managers put it one or two levels down.
constexpr int kMaxClientDepth = 4;
constexpr std::size_t kMaxClientSearch = 256;

enum AtomIndex {
  wmState,
  netWmPid,
  netWmWindowType,
  netWmState,
  typeDesktop,
  typeDock,
  typeMenu,
  typeDropdownMenu,
  typePopupMenu,
  typeTooltip,
  typeCombo,
  typeDnd,
  typeNotification,
  stateAbove,
  stateHidden,
  atomCount,
};

char* atomNames[atomCount] = {
    const_cast<char*>("WM_STATE"),
    const_cast<char*>("_NET_WM_PID"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE"),
    const_cast<char*>("_NET_WM_STATE"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_DESKTOP"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_DOCK"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_MENU"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_POPUP_MENU"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_TOOLTIP"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_COMBO"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_DND"),
    const_cast<char*>("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
    const_cast<char*>("_NET_WM_STATE_ABOVE"),
    const_cast<char*>("_NET_WM_STATE_HIDDEN"),
};

struct Atoms {
  Atom at[atomCount] = {};
};

// A property of 32-bit items of the given type; empty when the window has
// none, or one of another type or format.
std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (property == None) return {};
  const int rc = xlib->XGetWindowProperty(d, w, property, 0, kMaxPropertyItems, False, type, &actualType, &actualFormat,
                                          &count, &after, &raw);
  const std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (rc != Success || actualType != type || actualFormat != 32 || data == nullptr) return {};
  // Xlib hands 32-bit items over as longs.
  const auto* items = reinterpret_cast<const unsigned long*>(data.get());
  return std::vector<unsigned long>(items, items + count);
}

bool hasProperty(Display* d, Window w, Atom property) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (property == None) return false;
  const int rc = xlib->XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &actualType, &actualFormat,
                                          &count, &after, &raw);
  const std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  return rc == Success && actualType != None;
}

// The application's own window inside a top-level one: with a reparenting
// window manager the top level is the manager's frame, and the application's
// window (the one with WM_STATE) lies below it. Without one, it is the top
// level itself.
Window clientWindow(Display* d, Window top, const Atoms& atoms) {
  if (hasProperty(d, top, atoms.at[wmState])) return top;
  std::deque<std::pair<Window, int>> queue{{top, 0}};
  std::size_t visited = 0;
  while (!queue.empty() && visited < kMaxClientSearch) {
    const auto [window, depth] = queue.front();
    queue.pop_front();
    ++visited;
    if (window != top && hasProperty(d, window, atoms.at[wmState])) return window;
    if (depth >= kMaxClientDepth) continue;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (xlib->XQueryTree(d, window, &root, &parent, &children, &count) == 0) continue;
    const std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned int i = 0; i < count; ++i) queue.emplace_back(children[i], depth + 1);
  }
  return top;
}

bool contains(const std::vector<unsigned long>& values, Atom atom) {
  return atom != None && std::find(values.begin(), values.end(), atom) != values.end();
}

std::int64_t layerOf(bool overrideRedirect, const std::vector<unsigned long>& types,
                     const std::vector<unsigned long>& states, const Atoms& atoms) {
  for (const AtomIndex menu : {typeMenu, typeDropdownMenu, typePopupMenu, typeTooltip, typeCombo, typeDnd}) {
    if (contains(types, atoms.at[menu])) return kPopUpMenuLayer;
  }
  // Override-redirect windows are placed by the application past the window
  // manager: pop-ups, tool tips, drag images, splash screens.
  if (overrideRedirect) return kPopUpMenuLayer;
  if (contains(types, atoms.at[typeNotification])) return kStatusLayer;
  if (contains(types, atoms.at[typeDock])) return kDockLayer;
  if (contains(states, atoms.at[stateAbove])) return kFloatingLayer;
  return kNormalLayer;
}

std::vector<WindowRecord> queryWindowServer() {
  std::vector<WindowRecord> windows;
  xlib = loadXlib();
  if (xlib == nullptr) return windows;
  const Connection connection;
  Display* d = connection.display();
  if (d == nullptr) return windows;

  // Looking only: atoms that no client ever made stay None (no window can
  // carry them) rather than being created on the server.
  Atoms atoms;
  xlib->XInternAtoms(d, atomNames, atomCount, True, atoms.at);

  const Window root = DefaultRootWindow(d);
  Window rootReturn = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (xlib->XQueryTree(d, root, &rootReturn, &parent, &children, &count) == 0) return windows;
  const std::unique_ptr<Window, XFreeDeleter> owned(children);

  // The server lists the root's children from bottom to top.
  for (unsigned int i = count; i-- > 0;) {
    const Window top = children[i];
    XWindowAttributes attributes{};
    if (xlib->XGetWindowAttributes(d, top, &attributes) == 0) continue;
    // Only what is drawn on screen now: mapped with all its ancestors, and
    // able to show something.
    if (attributes.c_class != InputOutput || attributes.map_state != IsViewable) continue;

    const Window client = clientWindow(d, top, atoms);
    const std::vector<unsigned long> types = cardinals(d, client, atoms.at[netWmWindowType], XA_ATOM);
    const std::vector<unsigned long> states = cardinals(d, client, atoms.at[netWmState], XA_ATOM);
    if (contains(types, atoms.at[typeDesktop]) || contains(states, atoms.at[stateHidden])) continue;

    WindowRecord record;
    XClassHint hint{};
    if (xlib->XGetClassHint(d, client, &hint) != 0) {
      const std::unique_ptr<char, XFreeDeleter> name(hint.res_name);
      const std::unique_ptr<char, XFreeDeleter> windowClass(hint.res_class);
      if (windowClass) record.windowClass.assign(windowClass.get(), ::strnlen(windowClass.get(), kMaxWindowClass));
    }
    const std::vector<unsigned long> pid = cardinals(d, client, atoms.at[netWmPid], XA_CARDINAL);
    if (!pid.empty()) record.ownerPid = static_cast<std::int64_t>(pid.front() & 0xFFFFFFFFUL);
    record.layer = layerOf(attributes.override_redirect != False, types, states, atoms);
    // The top level is a child of the root, so its position is in root
    // coordinates; its border is part of what is seen.
    const double border = 2.0 * attributes.border_width;
    record.bounds = WindowBounds{static_cast<double>(attributes.x), static_cast<double>(attributes.y),
                                 attributes.width + border, attributes.height + border};
    windows.push_back(record);
  }
  return windows;
}

// One window as it travels from the child that asked the X server.
struct WireRecord {
  std::int64_t ownerPid = 0;
  std::int64_t layer = 0;
  double x = 0, y = 0, width = 0, height = 0;
  std::uint8_t hasOwnerPid = 0;
  std::uint8_t padding[7] = {};
  char windowClass[kMaxWindowClass + 1] = {};  // zero-terminated
};

constexpr std::size_t kMaxWindows = 65536;
// A server that accepted the connection and then stopped answering must not
// hold the caller for ever.
constexpr auto kQueryDeadline = std::chrono::seconds(10);

[[noreturn]] void answerFromChild(int out) {
  // Xlib and libxcb say why a server refused the connection ("Authorization
  // required, ...") on descriptor 2, which the caller's standard error is:
  // the caller reports only its own result there.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDERR_FILENO) != STDERR_FILENO) _exit(1);
  try {
    const std::vector<WindowRecord> windows = queryWindowServer();
    std::vector<WireRecord> wire;
    for (const WindowRecord& w : windows) {
      if (wire.size() == kMaxWindows || !w.bounds || !w.layer) break;
      WireRecord r;
      r.hasOwnerPid = w.ownerPid.has_value() ? 1 : 0;
      r.ownerPid = w.ownerPid.value_or(0);
      r.layer = *w.layer;
      r.x = w.bounds->x;
      r.y = w.bounds->y;
      r.width = w.bounds->width;
      r.height = w.bounds->height;
      w.windowClass.copy(r.windowClass, kMaxWindowClass);
      wire.push_back(r);
    }
    const auto* bytes = reinterpret_cast<const char*>(wire.data());
    std::size_t left = wire.size() * sizeof(WireRecord);
    while (left > 0) {
      const ssize_t n = retryOnInterrupt([&] { return ::write(out, bytes, left); });
      if (n <= 0) _exit(1);
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  } catch (...) {  // must not throw: the forked child only ever exits
    _exit(1);
  }
}

// Everything the child sent, or nothing when it failed, sent too much or
// outlived the deadline (it is killed then).
std::optional<std::string> collect(int in, pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + kQueryDeadline;
  std::string bytes;
  bool complete = false;
  while (!complete) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[8192];
    const ssize_t n = retryOnInterrupt([&] { return ::read(in, buffer, sizeof buffer); });
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxWindows * sizeof(WireRecord)) break;
  }
  if (!complete) ::kill(child, SIGKILL);
  int status = 0;
  retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

// The X server is asked in a child process. Xlib ends the process with
// exit(1) when the connection breaks while the display is being opened, before
// any per-display handler can be installed; in a child that costs only the
// answer, and the caller keeps its own exit status. The caller must be single-
// threaded, as the client is, for the child to use the allocator safely.
std::vector<WindowRecord> onScreenWindows() {
  std::vector<WindowRecord> windows;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return windows;
  UniqueFd in(fds[0]);
  UniqueFd out(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return windows;
  if (child == 0) {
    in.release();
    answerFromChild(out.get());
  }
  out.reset();
  const std::optional<std::string> bytes = collect(in.get(), child);
  if (!bytes || bytes->size() % sizeof(WireRecord) != 0) return windows;
  const std::size_t count = bytes->size() / sizeof(WireRecord);
  for (std::size_t i = 0; i < count; ++i) {
    WireRecord r;
    std::memcpy(&r, bytes->data() + i * sizeof(WireRecord), sizeof r);
    WindowRecord w;
    if (r.hasOwnerPid != 0) w.ownerPid = r.ownerPid;
    w.layer = r.layer;
    w.bounds = WindowBounds{r.x, r.y, r.width, r.height};
    w.windowClass.assign(r.windowClass, ::strnlen(r.windowClass, kMaxWindowClass));
    windows.push_back(w);
  }
  return windows;
}

}  // namespace zelkakiv::windows
