// What the kernel says about the process at the other end of an accepted
// connection, read from the socket before any byte of it, and reading from
// the connection only what that process itself wrote. connectingPeer,
// queuedBytes and requireWriterPidfds raise std::system_error; receiveFrom
// never throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/credentials/peer_credentials.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv::ipc {

struct ConnectingPeer {
  UniqueFd pidfd;               // the process that connected (SO_PEERPIDFD), never one found by its pid
  PeerCredentials credentials;  // as the kernel recorded them at connect (SO_PEERCRED, SO_PEERGROUPS)
};

ConnectingPeer connectingPeer(int socket);

// Bytes the peer has written that nobody has read yet.
std::size_t queuedBytes(int socket);

// From now on every read reports the pidfd of the process that wrote the bytes
// (SO_PASSPIDFD).
void requireWriterPidfds(int socket);

enum class ReceiveEnd {
  data,           // `bytes` bytes arrived, all written by the expected process
  wouldBlock,     // nothing to read now
  closed,         // the peer closed its end
  foreignWriter,  // written by another process, or without its writer's pidfd
  failed,
};

struct Received {
  ReceiveEnd end = ReceiveEnd::failed;
  std::size_t bytes = 0;
};

// Reads up to size bytes without blocking, accepting them only when the
// process whose pidfs inode is `writer` wrote them. Descriptors sent along
// with the bytes are closed at once.
Received receiveFrom(int socket, std::uint64_t writer, char* data, std::size_t size) noexcept;

// Whether this kernel gives the pidfd of a connecting process and of each
// message's writer; `why` says what is missing when it does not.
bool kernelSupportsPeerPidfds(std::string& why) noexcept;

}  // namespace zelkakiv::ipc
