// One admitted connection of the daemon: decodes its one request strictly,
// calls the connection's HelperService and encodes the reply in the shape the
// request asks for. An undecodable request ends the connection without a
// reply.
#pragma once

#include <memory>
#include <string>

#include "helper/core/helper_service.h"
#include "platform/ipc/request_server.h"

namespace zelkakiv {

class HelperConnection final : public ipc::Session {
 public:
  explicit HelperConnection(std::shared_ptr<HelperService> service) : service_(std::move(service)) {}

  void request(std::string payload, std::shared_ptr<ipc::Reply> reply) override;

  const HelperService& service() const noexcept { return *service_; }

 private:
  std::shared_ptr<HelperService> service_;
};

}  // namespace zelkakiv
