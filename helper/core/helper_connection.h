// One admitted connection of the signed client: decodes its one request
// strictly, makes sure the peer is still the process admitted (not a program
// it executed since), redeems the ticket a gated request carries, and hands
// the request to its row of the operation table with the connection's
// HelperService and the reply encoders. An undecodable request, a request
// without a row (the manager's) or a peer that is no longer the one admitted
// ends the connection without a reply.
#pragma once

#include <memory>
#include <string>

#include "helper/core/admitted_peer.h"
#include "helper/core/helper_service.h"
#include "helper/core/peer_gate.h"
#include "helper/core/ticket_office.h"
#include "platform/ipc/request_server.h"

namespace zelkakiv {

class HelperConnection final : public ipc::Session {
 public:
  HelperConnection(std::shared_ptr<HelperService> service, AdmittedPeer peer,
                   std::shared_ptr<Presentation> presentation, TicketOffice& office, RejectionLog* log)
      : service_(std::move(service)),
        peer_(std::move(peer)),
        presentation_(std::move(presentation)),
        office_(office),
        log_(log) {}

  void request(std::string payload, std::shared_ptr<ipc::Reply> reply) override;

  const HelperService& service() const noexcept { return *service_; }

 private:
  std::shared_ptr<HelperService> service_;
  AdmittedPeer peer_;
  std::shared_ptr<Presentation> presentation_;
  TicketOffice& office_;
  RejectionLog* log_;
};

}  // namespace zelkakiv
