#include "platform/ipc/peer_identity.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"
#include "platform/process/kernel_paths.h"
#include "platform/process/pidfd_uapi.h"
#include "platform/process/process_handle.h"

namespace zelkakiv::ipc {
namespace {

namespace uapi = process::uapi;

std::vector<gid_t> peerGroups(int socket) {
  std::vector<gid_t> groups(16);
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) throwErrno("cannot read the peer's groups");
    groups.resize(size / sizeof(gid_t) + 1);
  }
  throwSystemError(ERANGE, "cannot read the peer's groups");
}

// Every descriptor that arrived in the control messages, so none of them stays
// open in the helper.
void closeReceivedDescriptors(msghdr& message, std::uint64_t writer, bool& fromWriter, bool& foreign) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) {
      foreign = true;
      continue;
    }
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const bool isPidfd = c->cmsg_type == uapi::kScmPidfd;
    if (!isPidfd && c->cmsg_type != SCM_RIGHTS) {
      foreign = true;
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      UniqueFd received(fd);
      if (!isPidfd || count != 1) {
        foreign = true;  // a peer never hands the helper descriptors
        continue;
      }
      try {
        if (process::pidfdInode(received.get()) == writer) {
          fromWriter = true;
        } else {
          foreign = true;
        }
      } catch (const std::exception&) {
        foreign = true;
      }
    }
  }
}

}  // namespace

ConnectingPeer connectingPeer(int socket) {
  ConnectingPeer peer;
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, uapi::kSoPeerPidfd, &pidfd, &size) != 0 || pidfd < 0) {
    throwErrno("cannot read the peer's pidfd (SO_PEERPIDFD)");
  }
  peer.pidfd.reset(pidfd);
  ucred credentials{};
  size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throwErrno("cannot read the peer's credentials");
  }
  peer.credentials.uid = credentials.uid;
  peer.credentials.gid = credentials.gid;
  peer.credentials.groups = peerGroups(socket);
  return peer;
}

std::size_t queuedBytes(int socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCINQ, &queued) != 0 || queued < 0) throwErrno("cannot read the connection's queue");
  return static_cast<std::size_t>(queued);
}

void requireWriterPidfds(int socket) {
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, uapi::kSoPassPidfd, &on, sizeof on) != 0) {
    throwErrno("cannot ask for writers' pidfds (SO_PASSPIDFD)");
  }
}

Received receiveFrom(int socket, std::uint64_t writer, char* data, std::size_t size) noexcept {
  // Room for the one pidfd and a few descriptors more, so that anything a peer
  // sends along is received and closed rather than left to truncation.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * 8)> control{};
  iovec io{data, size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t got = retryOnInterrupt([&] { return ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveEnd::wouldBlock, 0};
    if (errno == ECONNRESET) return {ReceiveEnd::closed, 0};
    return {ReceiveEnd::failed, 0};
  }
  bool fromWriter = false;
  bool foreign = false;
  closeReceivedDescriptors(message, writer, fromWriter, foreign);
  if (got == 0) return {ReceiveEnd::closed, 0};
  // One read never joins bytes of two writers; each carries its own writer's
  // pidfd. Without it (a truncated control message, a writer already gone
  // without trace) the bytes cannot be attributed, so they count as foreign.
  if (foreign || !fromWriter || (message.msg_flags & MSG_CTRUNC) != 0) return {ReceiveEnd::foreignWriter, 0};
  return {ReceiveEnd::data, static_cast<std::size_t>(got)};
}

bool kernelSupportsPeerPidfds(std::string& why) noexcept {
  try {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throwErrno("socketpair");
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // A development build can be asked to answer as a kernel without the
    // option would (kernel_paths.h).
    const std::string withheld = process::kernelFacilityWithheld();
    if (withheld == "SO_PASSPIDFD") throwSystemError(ENOPROTOOPT, "cannot ask for writers' pidfds (SO_PASSPIDFD)");
    requireWriterPidfds(ours.get());
    if (withheld == "SO_PEERPIDFD") throwSystemError(ENOPROTOOPT, "cannot read the peer's pidfd (SO_PEERPIDFD)");
    const ConnectingPeer peer = connectingPeer(ours.get());
    const std::uint64_t self = process::pidfdInode(peer.pidfd.get());
    if (::send(theirs.get(), "x", 1, MSG_NOSIGNAL) != 1) throwErrno("send");
    char byte = 0;
    const Received received = receiveFrom(ours.get(), self, &byte, 1);
    if (received.end != ReceiveEnd::data || received.bytes != 1) {
      why = "messages do not carry their writer's pidfd (SO_PASSPIDFD)";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

}  // namespace zelkakiv::ipc
