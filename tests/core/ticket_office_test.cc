// The ticket office: a ticket is good once, names the manager and the child it
// was issued for, and a manager that hoards tickets only displaces its own.
#include "helper/core/ticket_office.h"

#include <gtest/gtest.h>

#include "platform/ipc/ticket_descriptor.h"

namespace zelkakiv {
namespace {

process::ProcessToken managerToken(std::uint64_t pidfsInode) {
  return process::ProcessToken::make(100, 1000, 1000, 0x801, pidfsInode, 77);
}

TEST(TicketOffice, ATicketIsRedeemedOnceForTheChildAndManagerItNames) {
  TicketOffice office;
  const std::string ticket = office.issue(managerToken(1), 42);
  EXPECT_TRUE(ipc::isTicketText(ticket));
  EXPECT_NE(office.issue(managerToken(1), 42), ticket);
  const TicketOffice::Redeemed first = office.redeem(ticket);
  ASSERT_TRUE(first.ticket);
  EXPECT_EQ(first.ticket->manager, managerToken(1));
  EXPECT_EQ(first.ticket->childPidfsInode, 42u);
  const TicketOffice::Redeemed again = office.redeem(ticket);
  EXPECT_FALSE(again.ticket);
  EXPECT_EQ(again.problem, RedeemProblem::unknown);
  EXPECT_FALSE(office.redeem(std::string(64, '0')).ticket);
}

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
