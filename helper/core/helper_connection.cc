#include "helper/core/helper_connection.h"

#include "shared/wire_codec.h"

namespace zelkakiv {

void HelperConnection::request(std::string payload, std::shared_ptr<ipc::Reply> reply) {
  std::optional<Wire::Request> request = Wire::decodeRequest(payload);
  payload = std::string();
  if (!request) return;  // releasing the reply closes the connection unanswered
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
  }
}

}  // namespace zelkakiv
