// The mutation gates of one connection: callbacks bound to its peer's token
// and pid and to what the peer presented with its request (its ticket), one
// with the helper's version required (authorize) and one without
// (authorizeRestart). A connection carries one request, so the first question
// a gate gets is the one asked before its batch or exit request: it runs the
// full check. The questions before each record of that batch then recheck
// only what an outsider can change (grantStillHolds). Once a gate answers
// false it stays false, and its refusal is logged with its reason once.
// Gates never throw.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/core/client_authorization.h"
#include "helper/core/helper_service.h"
#include "platform/log/rejection_log.h"

namespace zelkakiv {

// What the peer presented with its request, filled in when the request is
// dispatched and read when a gate is asked.
class Presentation {
 public:
  void set(ClientAuthorization::Presented presented);
  ClientAuthorization::Presented get() const;

 private:
  mutable std::mutex mutex_;
  ClientAuthorization::Presented presented_;
};

struct GateContext {
  std::shared_ptr<Presentation> presentation;
  AttestationRegistry* registry = nullptr;
  RejectionLog* log = nullptr;  // may be null: refusals are not logged
  uid_t uid = 0;
  std::string executable;
};

Authorization peerGate(const ClientAuthorization::PeerToken& peerToken, pid_t peerPID,
                       std::optional<std::string> requiredVersion, GateContext context);

}  // namespace zelkakiv
