#include "helper/core/helper_listener_delegate.h"

#include <fcntl.h>
#include <unistd.h>

#include "helper/core/admitted_peer.h"
#include "helper/core/client_authorization.h"
#include "helper/core/helper_connection.h"
#include "helper/core/manager_connection.h"
#include "helper/core/peer_gate.h"
#include "platform/posix/descriptors.h"
#include "shared/helper_contract.h"

namespace zelkakiv {
namespace {

// What /proc shows as the peer's program, for the log only.
std::string executableOf(pid_t pid) {
  char target[4096];
  const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?");
}

bool signatureMismatch(const ClientAuthorization::Refusal& refusal) {
  return refusal.reason == "the executable does not satisfy the requirement";
}

}  // namespace

std::unique_ptr<ipc::Session> HelperListenerDelegate::shouldAcceptNewConnection(ipc::ConnectingPeer& peer) noexcept {
  try {
    // The connection's token, from the pidfd the kernel recorded at connect.
    // A peer that cannot even be identified (it is gone already) is turned
    // away silently.
    const std::optional<ClientAuthorization::PeerToken> token = ClientAuthorization::auditData(peer.pidfd.get());
    if (!token) return nullptr;
    AdmittedPeer admitted{duplicateDescriptor(peer.pidfd.get()), *token, peer.credentials.uid,
                          std::string()};
    if (!admitted.pidfd) return nullptr;

    const std::optional<ClientAuthorization::Refusal> asClient = ClientAuthorization::clientProblem(*token);
    if (!asClient) {
      admitted.executable = executableOf(token->pid());
      const pid_t peerPID = token->pid();
      auto presentation = std::make_shared<Presentation>();
      const GateContext gates{presentation, &registry_, &log_, peer.credentials.uid, admitted.executable};
      // Every record of this connection reads the peer's inputs with the
      // peer's own rights, as the kernel recorded them when it connected.
      std::shared_ptr<HelperService> service =
          HelperService::create(peerGate(*token, peerPID, std::string(kHelperVersion), gates),
                                peerGate(*token, peerPID, std::nullopt, gates), OperationContext{peer.credentials});
      return std::make_unique<HelperConnection>(std::move(service), std::move(admitted), std::move(presentation),
                                                office_, &log_);
    }

    // The manager application on its own connection: cleanly started now,
    // or an incarnation that attested while it still was.
    const bool attested = registry_.attested(*token);
    const process::RunningCode::Start start =
        attested ? process::RunningCode::Start::provenEarlier : process::RunningCode::Start::cleanStartRequired;
    const std::optional<ClientAuthorization::Refusal> asManager =
        ClientAuthorization::managerProblem(*token, start, registry_);
    if (!asManager) {
      return std::make_unique<ManagerConnection>(std::move(admitted), !attested, registry_, office_, &log_);
    }

    // Neither: the reason given is the one about the program the peer runs.
    const ClientAuthorization::Refusal& reason =
        signatureMismatch(*asClient) && !signatureMismatch(*asManager) ? *asManager : *asClient;
    admitted.executable = executableOf(token->pid());
    log_.reject(admitted.rejection("connection", reason));
    return nullptr;
  } catch (...) {  // must not throw: what cannot be judged is refused
    return nullptr;
  }
}

}  // namespace zelkakiv
