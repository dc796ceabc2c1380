#include "platform/ipc/listening_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/path_text.h"
#include "platform/posix/random_name.h"
#include "platform/posix/system_error.h"

namespace zelkakiv::ipc {
namespace {

// Room for a burst of clients while the helper decides earlier ones; the
// kernel caps it at its own somaxconn.
constexpr int kBacklog = 4096;

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("cannot configure the listening socket");
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throwErrno("cannot configure the listening socket");
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) throwSystemError(ENAMETOOLONG, "socket path " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return address;
}

std::string temporaryNameBeside(const std::string& path) {
  return joinPath(parentPath(path), "." + lastPathComponent(path) + "." + randomAlphanumeric(12));
}

// Binds at a fresh name beside `path` and renames it over `path`: rename
// replaces a stale socket (or a link, which it never follows) in one step, so
// there is never a moment without a socket there, nor one that is not ours.
UniqueFd bindAt(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) throwErrno("cannot create the listening socket");
  const std::string temporary = temporaryNameBeside(path);
  const sockaddr_un address = addressOf(temporary);
  // Any local process may connect, as any process may look the service up;
  // the peer check decides who is served. The umask shapes the new entry.
  const mode_t previous = ::umask(0111);
  const int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(previous);
  if (bound != 0) throwSystemError(bindError, "cannot bind " + temporary);
  if (::listen(socket.get(), kBacklog) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    throwSystemError(err, "cannot listen at " + path);
  }
  return socket;
}

}  // namespace

ListeningSocket takeListeningSocket(const std::string& path) {
  const int passed = sd_listen_fds(1);
  if (passed < 0) throwSystemError(-passed, "cannot read the sockets passed on activation");
  if (passed == 0) return {bindAt(path), false};
  if (passed != 1) throwSystemError(EINVAL, "activation passed more than one socket");
  UniqueFd socket(SD_LISTEN_FDS_START);
  if (sd_is_socket_unix(socket.get(), SOCK_STREAM, 1, nullptr, 0) <= 0) {
    throwSystemError(EINVAL, "activation passed something other than a listening stream socket");
  }
  makeNonBlocking(socket.get());
  return {std::move(socket), true};
}

}  // namespace zelkakiv::ipc
