#include "helper/core/helper_connection.h"

#include "helper/core/request_table.h"
#include "shared/wire_codec.h"

namespace zelkakiv {

void HelperConnection::request(std::string payload, std::shared_ptr<ipc::Reply> reply) {
  std::optional<Wire::Request> request = Wire::decodeConsumedRequest(std::move(payload));
  if (!request) return;  // releasing the reply closes the connection unanswered
  if (!peer_.stillAdmitted()) {
    if (log_ != nullptr) {
      log_->reject(peer_.rejection("connection", {"identity", "the peer is no longer the process admitted (it "
                                                               "executed another program or is gone)"}));
    }
    return;
  }
  const OperationEntry* entry = requestEntry(request->method);
  if (entry == nullptr) return;  // the manager's own requests: the client gets no answer
  if (entry->gate != Gate::none && !request->ticket.empty()) {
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
  const Answer answer{
      [reply](const std::string& value) { reply->send(Wire::encodeTextReply(value)); },
      [reply](bool granted) { reply->send(Wire::encodeGrantedReply(granted)); },
      [reply](std::int32_t code, const std::string& message) {
        reply->send(Wire::encodeStatusReply({code, message}));
      },
  };
  entry->request(*service_, std::move(*request), answer);
}

}  // namespace zelkakiv
