// HelperListenerDelegate decides each new connection of the daemon before a
// byte of it is read, and gives every admitted connection its own
// HelperService, whose two gates are bound to that connection's peer. A peer
// whose code identity fails leaves the one log entry "Rejected XPC peer
// signature"; a connection whose peer cannot be identified at all is refused
// without one. Never throws.
#pragma once

#include <memory>

#include "platform/ipc/request_server.h"
#include "platform/log/system_log.h"

namespace zelkakiv {

inline constexpr std::string_view kRejectedPeerEntry = "Rejected XPC peer signature";

class HelperListenerDelegate {
 public:
  explicit HelperListenerDelegate(const SystemLog& log) : log_(log) {}

  // listener(_:shouldAcceptNewConnection:): a session admits, nullptr refuses.
  std::unique_ptr<ipc::Session> shouldAcceptNewConnection(ipc::ConnectingPeer& peer) noexcept;

 private:
  const SystemLog& log_;
};

}  // namespace zelkakiv
