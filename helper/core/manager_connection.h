// The manager application's own connection. attest records the incarnation's
// clean start (only when it was admitted with its start group still saved)
// and is answered granted; issueTicket names a child the manager has just
// spawned and is answered with a ticket for that child alone (text), or
// granted false when the pid is not a child of this very manager. Anything
// else, or a manager no longer the process admitted, ends the connection
// without a reply. Its requests take a lane of their own, so a burst of
// managers asking for tickets never holds up a client's ping.
#pragma once

#include <memory>
#include <string>

#include "helper/core/admitted_peer.h"
#include "helper/core/attestation_registry.h"
#include "helper/core/ticket_office.h"
#include "platform/ipc/request_server.h"

namespace zelkakiv {

// The request server's lane of the managers' requests; the clients' take the
// first, the default.
inline constexpr std::size_t kManagerLane = 1;

class ManagerConnection final : public ipc::Session {
 public:
  ManagerConnection(AdmittedPeer peer, bool cleanStart, AttestationRegistry& registry, TicketOffice& office,
                    RejectionLog* log)
      : peer_(std::move(peer)), cleanStart_(cleanStart), registry_(registry), office_(office), log_(log) {}

  std::size_t lane() const noexcept override { return kManagerLane; }
  void request(std::string payload, std::shared_ptr<ipc::Reply> reply) override;

 private:
  AdmittedPeer peer_;
  bool cleanStart_;
  AttestationRegistry& registry_;
  TicketOffice& office_;
  RejectionLog* log_;
};

}  // namespace zelkakiv
