// The process a connection was admitted for, held by its pidfd. A process
// keeps its pidfd (and its socket) when it executes another program, so the
// request is dispatched only while the token is still the one admitted: an
// unsigned program executed after admission gets nothing, not even ping.
// Never throws.
#pragma once

#include <sys/types.h>

#include <string>

#include "helper/core/client_authorization.h"
#include "platform/log/rejection_log.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

struct AdmittedPeer {
  UniqueFd pidfd;
  ClientAuthorization::PeerToken token;
  uid_t uid = 0;
  std::string executable;

  bool stillAdmitted() const noexcept { return ClientAuthorization::auditData(pidfd.get()) == token; }

  RejectionEntry rejection(std::string gate, const ClientAuthorization::Refusal& refusal) const {
    return {std::move(gate), refusal.check, refusal.reason, token.pid(), uid, executable};
  }
};

}  // namespace zelkakiv
