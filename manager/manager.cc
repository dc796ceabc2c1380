// The manager's side of the hand-off (include/zelkakiv/manager.h). It speaks
// the helper's wire format (docs/wire.md) itself: three fixed requests and
// replies of fixed shapes, so the library needs nothing but libc.
#include <zelkakiv/manager.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSocketPath = "/var/run/com.zelkaaudio.kiv.helper.socket";
constexpr std::string_view kGreeting = R"({"service":"com.zelkaaudio.kiv.helper"})";
constexpr std::string_view kGranted = R"({"granted":true})";
constexpr std::size_t kMaxReply = 65'536;
constexpr int kTimeoutMilliseconds = 10'000;

int fail(zelkakiv_manager_error* error, int code, const std::string& message) {
  if (error != nullptr) {
    error->code = code;
    std::snprintf(error->message, sizeof error->message, "%s", message.c_str());
  }
  return code;
}

int failErrno(zelkakiv_manager_error* error, const std::string& what) {
  return fail(error, ZELKAKIV_MANAGER_SYSTEM, what + ": " + std::strerror(errno));
}

int succeed(zelkakiv_manager_error* error) {
  if (error != nullptr) {
    error->code = ZELKAKIV_MANAGER_OK;
    error->message[0] = '\0';
  }
  return ZELKAKIV_MANAGER_OK;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, kTimeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    return ready == 1;
  }
}

bool readExactly(int fd, char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    if (!waitFor(fd, POLLIN)) return false;
    const ssize_t got = ::recv(fd, data + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> readFrame(int fd) {
  unsigned char header[4];
  if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > kMaxReply) return std::nullopt;
  std::string payload(length, '\0');
  if (!readExactly(fd, payload.data(), length)) return std::nullopt;
  return payload;
}

bool sendFrame(int fd, std::string_view payload) {
  std::string bytes;
  const auto length = static_cast<std::uint32_t>(payload.size());
  bytes += static_cast<char>(length >> 24);
  bytes += static_cast<char>(length >> 16);
  bytes += static_cast<char>(length >> 8);
  bytes += static_cast<char>(length);
  bytes += payload;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// One request on a connection of its own; the reply's payload, or an error.
int callOnce(std::string_view request, std::string& reply, bool& greeted, zelkakiv_manager_error* error) {
  greeted = false;
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return failErrno(error, "cannot create a socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kSocketPath.data(), kSocketPath.size());
  int connected = 0;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    return fail(error, ZELKAKIV_MANAGER_UNREACHABLE, std::string("cannot reach the helper: ") + std::strerror(errno));
  }
  // Only root can serve the helper's socket; anyone else is not the helper.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
    return fail(error, ZELKAKIV_MANAGER_PROTOCOL, "the socket is not served by root");
  }
  const std::optional<std::string> greeting = readFrame(socket.get());
  if (!greeting) return fail(error, ZELKAKIV_MANAGER_REFUSED, "the helper refused this process");
  if (*greeting != kGreeting) return fail(error, ZELKAKIV_MANAGER_PROTOCOL, "the helper's greeting is not understood");
  greeted = true;
  if (!sendFrame(socket.get(), request)) return fail(error, ZELKAKIV_MANAGER_REFUSED, "cannot send the request");
  const std::optional<std::string> answer = readFrame(socket.get());
  if (!answer) return fail(error, ZELKAKIV_MANAGER_REFUSED, "the helper closed the connection without a reply");
  reply = *answer;
  return succeed(error);
}

// Both requests may be repeated: attesting again changes nothing, and a
// second ticket for the same child is only ever used once, like the first.
// A helper that greeted and then closed without a reply was busy (its
// request time ran out); one that did not greet refused, and is not asked
// again.
int call(std::string_view request, std::string& reply, zelkakiv_manager_error* error) {
  constexpr int kAttempts = 3;
  int code = ZELKAKIV_MANAGER_OK;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool greeted = false;
    code = callOnce(request, reply, greeted, error);
    if (code == ZELKAKIV_MANAGER_OK || !greeted || code != ZELKAKIV_MANAGER_REFUSED) return code;
  }
  return code;
}

bool isTicketReply(std::string_view reply, std::string& ticket) {
  constexpr std::string_view kPrefix = R"({"text":")";
  constexpr std::string_view kSuffix = R"("})";
  if (reply.size() != kPrefix.size() + 64 + kSuffix.size() || !reply.starts_with(kPrefix) ||
      !reply.ends_with(kSuffix)) {
    return false;
  }
  ticket = std::string(reply.substr(kPrefix.size(), 64));
  for (const char c : ticket) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Writes the ticket into the child's pipe. A child that has already ended or
// closed its end read no ticket because it needed none (a ping, say): that is
// no failure, and must not end the application with SIGPIPE, which is held
// back on this thread for the write and taken away if the write raised it.
bool handOver(int fd, const std::string& ticket) {
  if (!waitFor(fd, POLLOUT)) return false;
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ssize_t written = -1;
  do {
    written = ::write(fd, ticket.data(), ticket.size());
  } while (written < 0 && errno == EINTR);
  const int writeError = errno;
  if (written < 0 && writeError == EPIPE && !alreadyPending) {
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeError;
  if (written < 0) return writeError == EPIPE;
  return written == static_cast<ssize_t>(ticket.size());
}

}  // namespace

extern "C" int zelkakiv_manager_attest(zelkakiv_manager_error* error) {
  try {
    std::string reply;
    if (const int code = call(R"({"method":"attest"})", reply, error)) return code;
    if (reply != kGranted) return fail(error, ZELKAKIV_MANAGER_PROTOCOL, "the helper's answer is not understood");
    return succeed(error);
  } catch (...) {  // must not throw: a C entry point
    return fail(error, ZELKAKIV_MANAGER_SYSTEM, "out of memory");
  }
}

extern "C" int zelkakiv_manager_drop_exec_group(zelkakiv_manager_error* error) {
  const gid_t real = ::getgid();
  if (::setresgid(real, real, real) != 0) return failErrno(error, "cannot give up the exec group");
  return succeed(error);
}

extern "C" int zelkakiv_manager_spawn(const char* path, char* const argv[], char* const envp[], pid_t* child,
                                      zelkakiv_manager_error* error) {
  try {
    if (child != nullptr) *child = -1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return failErrno(error, "cannot create the ticket pipe");
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);
    // Never the hand-off number itself: dup2 onto the same number would
    // leave close-on-exec set.
    if (readEnd.get() == ZELKAKIV_MANAGER_TICKET_FD) {
      readEnd.reset(::fcntl(ends[0], F_DUPFD_CLOEXEC, ZELKAKIV_MANAGER_TICKET_FD + 1));
      if (readEnd.get() < 0) return failErrno(error, "cannot move the ticket pipe");
    }

    const std::string variable = std::string(ZELKAKIV_MANAGER_TICKET_VARIABLE) + "=";
    const std::string assignment = variable + std::to_string(ZELKAKIV_MANAGER_TICKET_FD);
    std::vector<char*> environment;
    for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with(variable)) continue;
      environment.push_back(*e);
    }
    environment.push_back(const_cast<char*>(assignment.c_str()));
    environment.push_back(nullptr);

    // Only the read end reaches the child, at the hand-off number; every
    // other descriptor of the library is close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), ZELKAKIV_MANAGER_TICKET_FD);
    // The child starts with no signal blocked and every signal at its
    // default, whatever the application's threads have set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path, &actions, &attributes, argv, environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      errno = spawned;
      return failErrno(error, std::string("cannot start ") + path);
    }
    if (child != nullptr) *child = pid;
    readEnd.reset();

    // The ticket names this very child: the helper binds it to the child's
    // kernel identity, so no other process can use it.
    std::string reply;
    const std::string request = R"({"child":")" + std::to_string(pid) + R"(","method":"issueTicket"})";
    if (const int code = call(request, reply, error)) return code;
    std::string ticket;
    if (!isTicketReply(reply, ticket)) {
      return fail(error, ZELKAKIV_MANAGER_REFUSED, "the helper gave no ticket for the child");
    }
    ticket += '\n';
    if (!handOver(writeEnd.get(), ticket)) return failErrno(error, "cannot hand the ticket over");
    return succeed(error);
  } catch (...) {  // must not throw: a C entry point
    return fail(error, ZELKAKIV_MANAGER_SYSTEM, "out of memory");
  }
}
