#include "helper/core/peer_gate.h"

#include <memory>
#include <mutex>

namespace zelkakiv {
namespace {

class PeerGate {
 public:
  PeerGate(const ClientAuthorization::PeerToken& peerToken, pid_t peerPID, std::optional<std::string> requiredVersion)
      : peerToken_(peerToken), peerPID_(peerPID), requiredVersion_(std::move(requiredVersion)) {}

  bool ask() noexcept {
    // Gates are asked on the one operations queue; the lock only keeps a
    // gate sound should anyone ever ask it from elsewhere.
    std::lock_guard lock(mutex_);
    if (refused_) return false;
    if (!grant_) {
      grant_ = ClientAuthorization::grantMutation(peerToken_, peerPID_, requiredVersion_);
    } else if (!ClientAuthorization::grantStillHolds(*grant_)) {
      grant_.reset();
      refused_ = true;
    }
    refused_ = !grant_.has_value();
    return !refused_;
  }

 private:
  std::mutex mutex_;
  const ClientAuthorization::PeerToken peerToken_;
  const pid_t peerPID_;
  const std::optional<std::string> requiredVersion_;
  std::optional<ClientAuthorization::MutationGrant> grant_;
  bool refused_ = false;
};

}  // namespace

Authorization peerGate(const ClientAuthorization::PeerToken& peerToken, pid_t peerPID,
                       std::optional<std::string> requiredVersion) {
  auto gate = std::make_shared<PeerGate>(peerToken, peerPID, std::move(requiredVersion));
  return [gate] { return gate->ask(); };
}

}  // namespace zelkakiv
