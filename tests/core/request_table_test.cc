// The operation table: which requests a client connection answers, which of
// them pass a gate (and so redeem a ticket), and that a request without a row
// is left unanswered.
#include "helper/core/request_table.h"

#include <gtest/gtest.h>

#include <optional>

namespace zelkakiv {
namespace {

TEST(OperationTable, EveryClientRequestHasARowAndTheManagersRequestsNone) {
  // The list is written out by hand, so a method added to Wire::Method is checked here only once
  // it is added to it.
  const Wire::Method methods[] = {Wire::Method::ping,          Wire::Method::installPkg, Wire::Method::copyBundle,
                                  Wire::Method::removeBundle,  Wire::Method::runBatch,   Wire::Method::version,
                                  Wire::Method::selfTerminate, Wire::Method::attest,     Wire::Method::issueTicket};
  for (const Wire::Method method : methods) {
    SCOPED_TRACE(std::string(Wire::methodName(method)));
    const OperationEntry* entry = requestEntry(method);
    // These two must have no row, and the continue keeps the null entry away from the dereferences
    // below.
    if (method == Wire::Method::attest || method == Wire::Method::issueTicket) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    // A fatal assertion, because the next lines read through the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->operation, Wire::methodName(method));
    // The gated requests are exactly those that may carry a ticket.
    EXPECT_EQ(entry->gate != Gate::none, Wire::isGated(method));
  }
  // The loop only tells gated from ungated; this pins which gate the exit request passes.
  EXPECT_EQ(requestEntry(Wire::Method::selfTerminate)->gate, Gate::restart);
}

TEST(OperationTable, RecordsNameTheFiveOperationsOnly) {
  for (const char* op : {"installPkg", "copyBundle", "swapBundle", "removeBundle", "restoreBundle"}) {
    // The lookup here goes by the operation's name in a record, not by wire method.
    const OperationEntry* entry = recordEntry(op);
    ASSERT_NE(entry, nullptr) << op;
    EXPECT_EQ(entry->gate, Gate::mutation) << op;
  }
  // Most of these have a request row yet must not be found as record operations, so a batch record
  // cannot name runBatch itself. The empty name finds nothing either.
  for (const char* op : {"ping", "version", "selfTerminate", "runBatch", "attest", "issueTicket", ""}) {
    EXPECT_EQ(recordEntry(op), nullptr) << op;
  }
}

TEST(OperationTable, DispatchAnswersThroughTheRowAndLeavesOthersUnanswered) {
  const auto service = HelperService::create([] { return false; });
  std::optional<std::string> text;
  // Counted by all three callbacks, so the final value of 1 shows that attest reached none of
  // them.
  int answers = 0;
  Answer answer;
  answer.text = [&](const std::string& value) {
    text = value;
    ++answers;
  };
  answer.granted = [&](bool) { ++answers; };
  answer.status = [&](std::int32_t, const std::string&) { ++answers; };
  Wire::Request ping;
  ping.method = Wire::Method::ping;
  EXPECT_TRUE(dispatchRequest(*service, std::move(ping), answer));
  // Read straight after the dispatch without waiting, so ping must be answered before
  // dispatchRequest returns, even though this service's callback returns false.
  EXPECT_EQ(text, std::string(kPingReply));

  Wire::Request attest;
  attest.method = Wire::Method::attest;
  EXPECT_FALSE(dispatchRequest(*service, std::move(attest), answer));
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace zelkakiv
