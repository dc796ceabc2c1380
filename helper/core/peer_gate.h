// The mutation gates of one connection: callbacks bound to its peer's token
// and pid, one with the helper's version required (authorize) and one
// without (authorizeRestart). A connection carries one request, so the first
// question a gate gets is the one asked before its batch or exit request: it
// runs the full check. The questions before each record of that batch then
// recheck only what an outsider can change (grantStillHolds). Once a gate
// answers false it stays false. Gates never throw.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "helper/core/client_authorization.h"
#include "helper/core/helper_service.h"

namespace zelkakiv {

Authorization peerGate(const ClientAuthorization::PeerToken& peerToken, pid_t peerPID,
                       std::optional<std::string> requiredVersion);

}  // namespace zelkakiv
