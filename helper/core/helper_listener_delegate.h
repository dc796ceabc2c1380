// HelperListenerDelegate decides each new connection of the daemon before a
// byte of it is read. The signed client gets its own HelperService, whose two
// gates are bound to that connection's peer and to the ticket it presents;
// the signed manager application, cleanly started or attested earlier, gets
// its own connection to attest and ask for tickets. Every other peer is
// refused with the one log entry kRejectedMessage (rejection_log.h), its reason
// in fields of their own; a connection whose peer cannot be identified at
// all is refused without one. Never throws.
#pragma once

#include <memory>

#include "helper/core/attestation_registry.h"
#include "helper/core/ticket_office.h"
#include "platform/ipc/request_server.h"
#include "platform/log/rejection_log.h"

namespace zelkakiv {

class HelperListenerDelegate {
 public:
  HelperListenerDelegate(RejectionLog& log, AttestationRegistry& registry, TicketOffice& office)
      : log_(log), registry_(registry), office_(office) {}

  // listener(_:shouldAcceptNewConnection:): a session admits, nullptr refuses.
  std::unique_ptr<ipc::Session> shouldAcceptNewConnection(ipc::ConnectingPeer& peer) noexcept;

 private:
  RejectionLog& log_;
  AttestationRegistry& registry_;
  TicketOffice& office_;
};

}  // namespace zelkakiv
