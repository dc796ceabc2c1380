#include "helper/core/helper_listener_delegate.h"

#include "helper/core/client_authorization.h"
#include "helper/core/helper_connection.h"
#include "helper/core/peer_gate.h"
#include "shared/helper_contract.h"

namespace zelkakiv {

std::unique_ptr<ipc::Session> HelperListenerDelegate::shouldAcceptNewConnection(ipc::ConnectingPeer& peer) noexcept {
  try {
    // The connection's token, from the pidfd the kernel recorded at connect.
    // A peer that cannot even be identified (it is gone already) is turned
    // away silently.
    const std::optional<ClientAuthorization::PeerToken> token = ClientAuthorization::auditData(peer.pidfd.get());
    if (!token) return nullptr;
    if (!ClientAuthorization::code(*token, ClientAuthorization::kClientIdentifier)) {
      log_.error(kRejectedPeerEntry);
      return nullptr;
    }
    const pid_t peerPID = token->pid();
    // Every record of this connection reads the peer's inputs with the
    // peer's own rights, as the kernel recorded them when it connected.
    std::shared_ptr<HelperService> service =
        HelperService::create(peerGate(*token, peerPID, std::string(kHelperVersion)),
                              peerGate(*token, peerPID, std::nullopt), OperationContext{peer.credentials});
    return std::make_unique<HelperConnection>(std::move(service));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace zelkakiv
