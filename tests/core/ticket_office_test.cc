// The ticket office: a ticket is good once, names the manager and the child it
// was issued for, is good only within its lifetime on the office's clock, and
// a manager that hoards tickets only displaces its own.
#include "helper/core/ticket_office.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/ipc/ticket_descriptor.h"

namespace zelkakiv {
namespace {

// Only the inode varies, so different numbers stand for different managers and the same number
// gives equal tokens.
process::ProcessToken managerToken(std::uint64_t pidfsInode) {
  return process::ProcessToken::make(100, 1000, 1000, 0x801, pidfsInode, 77);
}

TEST(TicketOffice, ATicketIsRedeemedOnceForTheChildAndManagerItNames) {
  TicketOffice office;
  const std::string ticket = office.issue(managerToken(1), 42);
  EXPECT_TRUE(ipc::isTicketText(ticket));
  // Asking again for the same manager and child yields another ticket, so the text cannot be
  // derived from those two alone.
  EXPECT_NE(office.issue(managerToken(1), 42), ticket);
  const TicketOffice::Redeemed first = office.redeem(ticket);
  ASSERT_TRUE(first.ticket);
  EXPECT_EQ(first.ticket->manager, managerToken(1));
  EXPECT_EQ(first.ticket->childPidfsInode, 42u);
  // Redeeming takes the ticket out, so the second try finds nothing and reports unknown rather
  // than expired.
  const TicketOffice::Redeemed again = office.redeem(ticket);
  EXPECT_FALSE(again.ticket);
  EXPECT_EQ(again.problem, RedeemProblem::unknown);
  EXPECT_FALSE(office.redeem(std::string(64, '0')).ticket);
}

// The office's clock, moved by hand.
struct ManualClock {
  // The time is shared because the office gets a function holding its own copy of the pointer; a
  // change made through now is then seen by the office too.
  std::shared_ptr<std::chrono::steady_clock::time_point> now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1));
  TicketOffice::Clock clock() const {
    return [now = now] { return *now; };
  }
};

// The end of the lifetime is inclusive: an age equal to kTicketLifetime is good, one nanosecond
// more is expired. Each row has its own clock and office, so no age carries over.
TEST(TicketOffice, ATicketIsGoodForItsLifetimeAndNotASingleTickLonger) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration age;
    bool good;
  };
  for (const Case& c :
       {Case{"just issued", nanoseconds(0), true}, Case{"at the end of its lifetime", kTicketLifetime, true},
        Case{"one tick after it", kTicketLifetime + nanoseconds(1), false},
        Case{"long after it", kTicketLifetime * 1000, false}}) {
    ManualClock time;
    TicketOffice office(time.clock());
    const std::string ticket = office.issue(managerToken(1), 42);
    *time.now += c.age;
    const TicketOffice::Redeemed redeemed = office.redeem(ticket);
    EXPECT_EQ(redeemed.ticket.has_value(), c.good) << c.name;
    if (!c.good) {
      EXPECT_EQ(redeemed.problem, RedeemProblem::expired) << c.name;
      // Taken out all the same: a late ticket is not good later either.
      EXPECT_EQ(office.redeem(ticket).problem, RedeemProblem::unknown) << c.name;
    }
  }
}

// Issuing is what clears out late tickets here. The old one is gone before anyone redeems it,
// hence unknown instead of expired, and only the fresh one is counted.
TEST(TicketOffice, ExpiredTicketsAreDroppedWhenTheNextIsIssued) {
  ManualClock time;
  TicketOffice office(time.clock());
  const std::string old = office.issue(managerToken(1), 1);
  *time.now += kTicketLifetime + std::chrono::nanoseconds(1);
  const std::string fresh = office.issue(managerToken(1), 2);
  EXPECT_EQ(office.outstanding(), 1u);
  EXPECT_EQ(office.redeem(old).problem, RedeemProblem::unknown);
  EXPECT_TRUE(office.redeem(fresh).ticket);
}

// With the oldest, manager 1 asks for kPerManager + 1 tickets, one too many, so its first is
// dropped. The ticket of manager 2 was issued before all of them and survives, which shows that
// age is compared within one manager only. The total is kPerManager plus that one.
TEST(TicketOffice, AManagerAskingForTooManyOnlyDisplacesItsOwnOldest) {
  TicketOffice office;
  const std::string other = office.issue(managerToken(2), 9);
  const std::string oldest = office.issue(managerToken(1), 1);
  for (std::size_t i = 0; i < TicketOffice::kPerManager; ++i) office.issue(managerToken(1), 100 + i);
  EXPECT_EQ(office.outstanding(), TicketOffice::kPerManager + 1);
  EXPECT_FALSE(office.redeem(oldest).ticket);
  EXPECT_TRUE(office.redeem(other).ticket);
}

}  // namespace
}  // namespace zelkakiv
