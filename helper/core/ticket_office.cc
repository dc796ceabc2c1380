/*
 * Hands out random tickets and takes them back, keeping them in one mutex-guarded map from text to
 * ticket. Issuing sweeps expired entries, evicts one if a limit is reached, then inserts.
 * Redeeming erases the entry before it judges its age.
 */
#include "helper/core/ticket_office.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <iterator>

#include "helper/core/ticket_clock.h"
#include "platform/posix/system_error.h"

namespace zelkakiv {
namespace {

std::string randomHex() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom can return fewer bytes than asked for, so each pass resumes at filled until all 32
    // are drawn.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot draw a ticket");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High nibble first: byte 0x3A becomes "3a".
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace

void TicketOffice::dropExpired(std::chrono::steady_clock::time_point now) {
  std::erase_if(tickets_, [now](const auto& entry) { return now - entry.second.issued > kTicketLifetime; });
}

std::string TicketOffice::issue(const process::ProcessToken& manager, std::uint64_t childPidfsInode) {
  const auto now = now_();
  std::string text = randomHex();
  std::lock_guard lock(mutex_);
  dropExpired(now);
  // A manager that asks for ticket after ticket without its children using
  // them only displaces its own oldest; everyone's oldest goes at the cap.
  const auto oldestWhere = [&](auto&& matches) {
    // end() means no match, and erasing it is undefined, so both callers first establish that a
    // matching ticket exists.
    auto oldest = tickets_.end();
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
      if (matches(it->second) && (oldest == tickets_.end() || it->second.issued < oldest->second.issued)) oldest = it;
    }
    return oldest;
  };
  std::size_t mine = 0;
  for (const auto& [key, ticket] : tickets_) mine += ticket.manager == manager ? 1 : 0;
  // One eviction is enough: dropping one of the manager's own also lowers the total, so the map
  // never outgrows kInAll.
  if (mine >= kPerManager) {
    tickets_.erase(oldestWhere([&](const Ticket& t) { return t.manager == manager; }));
  } else if (tickets_.size() >= kInAll) {
    tickets_.erase(oldestWhere([](const Ticket&) { return true; }));
  }
  tickets_.emplace(text, Ticket{manager, childPidfsInode, now});
  return text;
}

TicketOffice::Redeemed TicketOffice::redeem(const std::string& text) noexcept {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const auto found = tickets_.find(text);
  if (found == tickets_.end()) return {std::nullopt, RedeemProblem::unknown};
  const Ticket ticket = found->second;
  tickets_.erase(found);
  // An expired ticket that a later issue has already swept reports unknown instead.
  if (now - ticket.issued > kTicketLifetime) return {std::nullopt, RedeemProblem::expired};
  return {ticket, RedeemProblem::unknown};
}

std::size_t TicketOffice::outstanding() const {
  std::lock_guard lock(mutex_);
  // Includes expired tickets until the next issue sweeps them.
  return tickets_.size();
}

TicketOffice& ticketOffice() {
  static TicketOffice office(ticketClock());
  return office;
}

}  // namespace zelkakiv
