// InputAccess: whose rights an operation reads its inputs with. In the daemon
// the inputs are the peer's, named by the peer, so every lookup and open of an
// input is made with the peer's own file-access rights: the helper never reads,
// and never reveals the existence of, anything its peer could not reach itself.
// The standalone batch is run by root for root and reads with root's rights.
//
// run(fn) calls fn with those rights on the calling thread and returns its
// result; it raises what fn raises, or std::system_error when the rights
// cannot be taken on (fn is then not called).
#pragma once

#include <optional>
#include <utility>

#include "platform/credentials/file_access.h"
#include "platform/credentials/peer_credentials.h"

namespace zelkakiv {

class InputAccess {
 public:
  // Root's own rights.
  InputAccess() = default;

  // The peer's rights; none, or a peer that is root itself, means root's.
  explicit InputAccess(std::optional<PeerCredentials> peer) {
    if (peer && peer->uid != 0) peer_ = std::move(peer);
  }

  template <class Fn>
  decltype(auto) run(Fn&& fn) const {
    if (!peer_) return std::forward<Fn>(fn)();
    return withFileAccessOf(*peer_, std::forward<Fn>(fn));
  }

 private:
  std::optional<PeerCredentials> peer_;
};

}  // namespace zelkakiv
