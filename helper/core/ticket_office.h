// TicketOffice: the single-use tickets an attested manager application gets
// for a child it has just spawned. A ticket is 32 random bytes (64 hex
// characters) bound to the manager's token and to the child's pidfs inode;
// redeem hands it out once, within kTicketLifetime of its issue, and forgets
// it whatever the outcome. Outstanding tickets are bounded per manager and in
// all, the oldest giving way. The office reads the time from the clock it is
// given (the monotonic clock unless a test gives another). Thread-safe; issue
// raises std::system_error when no randomness can be had, nothing else throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/process/process_token.h"

namespace zelkakiv {

inline constexpr std::chrono::seconds kTicketLifetime{20};

struct Ticket {
  process::ProcessToken manager;
  std::uint64_t childPidfsInode = 0;
  std::chrono::steady_clock::time_point issued;
};

enum class RedeemProblem { unknown, expired };

class TicketOffice {
 public:
  static constexpr std::size_t kPerManager = 64;
  static constexpr std::size_t kInAll = 4096;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  TicketOffice() : TicketOffice([] { return std::chrono::steady_clock::now(); }) {}
  explicit TicketOffice(Clock now) : now_(std::move(now)) {}

  std::string issue(const process::ProcessToken& manager, std::uint64_t childPidfsInode);

  // The ticket, taken out for good; or why there is none.
  struct Redeemed {
    std::optional<Ticket> ticket;
    RedeemProblem problem = RedeemProblem::unknown;
  };
  Redeemed redeem(const std::string& text) noexcept;

  std::size_t outstanding() const;

 private:
  void dropExpired(std::chrono::steady_clock::time_point now);

  const Clock now_;
  mutable std::mutex mutex_;
  std::map<std::string, Ticket> tickets_;
};

// The office the daemon's connections share, on the monotonic clock; a
// development build lets tests move that clock on (ticket_clock.h).
TicketOffice& ticketOffice();

}  // namespace zelkakiv
