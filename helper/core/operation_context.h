// OperationContext: what every procedure run by one HelperService knows besides
// its record: the peer on whose behalf it acts, fixed when the service is made.
// The daemon fills `peer` from the connection's credentials, and the peer's
// inputs are then read with the peer's own rights; the standalone batch, run by
// root for root, leaves it empty and reads with root's rights.
#pragma once

#include <optional>

#include "platform/credentials/peer_credentials.h"

namespace zelkakiv {

struct OperationContext {
  std::optional<PeerCredentials> peer;
};

}  // namespace zelkakiv
