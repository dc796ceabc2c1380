#include "helper/core/helper_connection.h"

#include "shared/wire_codec.h"

namespace zelkakiv {

void HelperConnection::request(std::string payload, std::shared_ptr<ipc::Reply> reply) {
  std::optional<Wire::Request> request = Wire::decodeRequest(payload);
  payload = std::string();
  if (!request) return;  // releasing the reply closes the connection unanswered
  if (!peer_.stillAdmitted()) {
    if (log_ != nullptr) {
      log_->reject(peer_.rejection("connection", {"identity", "the peer is no longer the process admitted (it "
                                                               "executed another program or is gone)"}));
    }
    return;
  }
  if (Wire::isGated(request->method) && !request->ticket.empty()) {
    // Redeemed here, once, whatever the gate later decides: a ticket is
    // never good for a second request.
    TicketOffice::Redeemed redeemed = office_.redeem(request->ticket);
    ClientAuthorization::Presented presented;
    presented.ticket = redeemed.ticket;
    if (!redeemed.ticket) {
      presented.problem = redeemed.problem == RedeemProblem::expired ? "the ticket expired"
                                                                     : "the ticket is unknown or was used already";
    }
    presentation_->set(std::move(presented));
  }
  const auto text = [reply](const std::string& value) { reply->send(Wire::encodeTextReply(value)); };
  const auto status = [reply](std::int32_t code, const std::string& message) {
    reply->send(Wire::encodeStatusReply({code, message}));
  };
  switch (request->method) {
    case Wire::Method::ping:
      service_->ping(text);
      break;
    case Wire::Method::version:
      service_->version(text);
      break;
    case Wire::Method::selfTerminate:
      service_->selfTerminate([reply](bool granted) { reply->send(Wire::encodeGrantedReply(granted)); });
      break;
    case Wire::Method::installPkg:
      service_->installPkg(std::move(request->path), status);
      break;
    case Wire::Method::copyBundle:
      service_->copyBundle(std::move(request->source), std::move(request->destination), status);
      break;
    case Wire::Method::removeBundle:
      service_->removeBundle(std::move(request->path), status);
      break;
    case Wire::Method::runBatch:
      service_->runBatch(std::move(request->ops), status);
      break;
    case Wire::Method::attest:
    case Wire::Method::issueTicket:
      break;  // the manager's own requests: the client gets no answer
  }
}

}  // namespace zelkakiv
