/*
 * Turns a peer's token and pid into a callback that answers whether a mutation may go ahead. The
 * first question seeks a grant using what the peer presented, and later ones only recheck that
 * grant. Presentation carries the presented data from the request to the gate, so it must be set
 * before the first question.
 */
#include "helper/core/peer_gate.h"

namespace zelkakiv {

void Presentation::set(ClientAuthorization::Presented presented) {
  std::lock_guard lock(mutex_);
  presented_ = std::move(presented);
}

// Returns a copy made under the lock, so a later set cannot alter what the caller is reading.
ClientAuthorization::Presented Presentation::get() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

namespace {

class PeerGate {
 public:
  PeerGate(const ClientAuthorization::PeerToken& peerToken, pid_t peerPID, std::optional<std::string> requiredVersion,
           GateContext context)
      : peerToken_(peerToken),
        peerPID_(peerPID),
        requiredVersion_(std::move(requiredVersion)),
        context_(std::move(context)) {}

  bool ask() noexcept {
    // Gates are asked on the one operations queue; the lock only keeps a
    // gate sound should anyone ever ask it from elsewhere.
    std::lock_guard lock(mutex_);
    // Returning here also keeps a refusal from being logged twice.
    if (refused_) return false;
    if (!grant_) {
      ClientAuthorization::GrantOutcome outcome = ClientAuthorization::grantMutation(
          peerToken_, peerPID_, requiredVersion_, context_.presentation->get(), *context_.registry);
      grant_ = std::move(outcome.grant);
      if (!grant_) report(outcome.refusal);
    } else if (const Verdict holds = ClientAuthorization::grantStillHolds(*grant_); !holds) {
      // Dropping the grant is what makes the line below latch the refusal. If the recheck fails
      // before the third record, that question and all later ones get false.
      grant_.reset();
      report({holds.check(), "during the batch, " + holds.reason()});
    }
    refused_ = !grant_.has_value();
    return !refused_;
  }

 private:
  void report(const ClientAuthorization::Refusal& refusal) noexcept {
    if (context_.log == nullptr) return;
    context_.log->reject({requiredVersion_ ? "authorize" : "authorizeRestart", refusal.check, refusal.reason,
                          peerPID_, context_.uid, context_.executable});
  }

  std::mutex mutex_;
  const ClientAuthorization::PeerToken peerToken_;
  const pid_t peerPID_;
  const std::optional<std::string> requiredVersion_;
  const GateContext context_;
  std::optional<ClientAuthorization::MutationGrant> grant_;
  bool refused_ = false;
};

}  // namespace

Authorization peerGate(const ClientAuthorization::PeerToken& peerToken, pid_t peerPID,
                       std::optional<std::string> requiredVersion, GateContext context) {
  // The gate is shared because copies of the callback must see the same grant and the same
  // refusal.
  auto gate = std::make_shared<PeerGate>(peerToken, peerPID, std::move(requiredVersion), std::move(context));
  return [gate] { return gate->ask(); };
}

}  // namespace zelkakiv
