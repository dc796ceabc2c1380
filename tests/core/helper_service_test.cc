// The batch runner: order of checks, count limits, re-authorization before each
// record, stop at the first failure, how failures become reply texts, and the
// case-sensitive dispatch by "op".
#include "helper/core/helper_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "shared/helper_failure.h"

namespace zelkakiv {
namespace {

// Fake procedures that record which operation ran on which record and can be
// told to fail on a given record.
struct Recorder {
  // Guards calls while procedures run, whichever thread the service runs them on. Tests read calls
  // without it, after the reply has come and nothing more is running.
  std::mutex mutex;
  std::vector<std::string> calls;  // "op:<id>"
  // Empty by default, so records succeed. A test sets it to a function that throws for the records
  // that should fail.
  std::function<void(const OperationRecord&)> failWith;

  // The returned procedure keeps a pointer to this recorder, so the recorder must outlive the
  // service using it; the tests declare it first for that reason. The call is noted before
  // failWith runs, so a failing record still appears in calls.
  Procedure procedure(const std::string& op) {
    return [this, op](const OperationRecord& record, const OperationContext&) {
      {
        std::lock_guard lock(mutex);
        const auto id = record.find("id");
        // A record without an id is noted as the operation name and a bare colon.
        calls.push_back(op + ":" + (id == record.end() ? "" : id->second));
      }
      if (failWith) failWith(record);
    };
  }

  // The order has to match the fields of OperationProcedures. The dispatch test recognizes the
  // chosen procedure by the name given to it here.
  OperationProcedures procedures() {
    return {procedure("installPkg"), procedure("copyBundle"), procedure("swapBundle"), procedure("removeBundle"),
            procedure("restoreBundle")};
  }
};

// Blocks until the service replies, which also keeps the promise alive while the callback refers
// to it. A batch that is never answered hangs the test, and a second reply would make set_value
// throw.
Reply runAndWait(HelperService& service, OperationBatch batch) {
  std::promise<Reply> reply;
  service.runBatch(std::move(batch), [&](std::int32_t status, const std::string& message) {
    reply.set_value(Reply{status, message});
  });
  return reply.get_future().get();
}

// The ids equal the positions in the batch, from 0, so they can be compared directly with the
// index in a failure reply.
OperationBatch removals(std::size_t count) {
  OperationBatch batch;
  for (std::size_t i = 0; i < count; ++i) {
    batch.push_back({{"op", "removeBundle"}, {"id", std::to_string(i)}});
  }
  return batch;
}

// Begins every failure message these tests expect from the service; a success has status 0 and an
// empty message.
const std::string kMarker = "KIV_HELPER_SECURITY_REJECTED: ";

// The unauthorized cases with 0 and 513 records prove the order: both break the count limit too,
// yet the reply speaks of the missing right. With the right present, the same counts are refused
// after a single authorize call and without running a record.
TEST(BatchRunner, ChecksTheRightThenTheCountBeforeAnyRecordRuns) {
  struct Case {
    const char* name;
    bool authorized;
    std::size_t records;
    Reply expected;
    std::size_t ran;
    // One call admits the batch and one more precedes each record, so 1 record needs 2 calls and
    // 512 records need 513.
    int authorizeCalls;
  };
  const Case cases[] = {
      {"unauthorized empty batch",
       false,
       0,
       {-1, kMarker + "mutation requires the signed current Kiv main process"},
       0,
       1},
      {"unauthorized batch", false, 3, {-1, kMarker + "mutation requires the signed current Kiv main process"}, 0, 1},
      {"unauthorized oversized batch",
       false,
       513,
       {-1, kMarker + "mutation requires the signed current Kiv main process"},
       0,
       1},
      {"empty batch", true, 0, {-1, kMarker + "invalid operation count"}, 0, 1},
      {"513 records", true, 513, {-1, kMarker + "invalid operation count"}, 0, 1},
      {"one record", true, 1, {0, ""}, 1, 2},
      {"512 records", true, 512, {0, ""}, 512, 513},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    std::atomic<int> asked{0};
    auto service = HelperService::create(
        [&] {
          ++asked;
          return c.authorized;
        },
        nullptr, recorder.procedures());
    EXPECT_EQ(runAndWait(*service, removals(c.records)), c.expected);
    EXPECT_EQ(recorder.calls.size(), c.ran);
    EXPECT_EQ(asked.load(), c.authorizeCalls);
  }
}

// With lapseBefore 1, the calls see asked as 0, 1 and 2: the batch is admitted, record 0 runs, and
// the third call refuses record 1. One procedure has run and the reply names operation 1. This
// refusal carries the index in its own text, without the "[op 1]" of a failing procedure.
TEST(BatchRunner, AsksAgainBeforeEveryRecordAndNamesTheFirstRecordNotRun) {
  for (int lapseBefore : {0, 1, 2}) {
    SCOPED_TRACE(lapseBefore);
    Recorder recorder;
    int asked = 0;
    // The first call admits the batch; the right lapses before record lapseBefore.
    auto service = HelperService::create([&] { return asked++ <= lapseBefore; }, nullptr, recorder.procedures());
    const Reply reply = runAndWait(*service, removals(3));
    EXPECT_EQ(reply, (Reply{-1, kMarker + "authorization expired before operation " + std::to_string(lapseBefore)}));
    EXPECT_EQ(recorder.calls.size(), static_cast<std::size_t>(lapseBefore));
  }
}

// Record 1 was started and failed, so it is among the calls, while record 2 is not. Nothing is
// called to undo record 0.
TEST(BatchRunner, StopsAtTheFirstFailingRecordAndKeepsEarlierOnes) {
  Recorder recorder;
  recorder.failWith = [](const OperationRecord& record) {
    if (record.at("id") == "1") throw HelperFailure::rejected("destination is not a direct system plugin child");
  };
  auto service = HelperService::create([] { return true; }, nullptr, recorder.procedures());
  const Reply reply = runAndWait(*service, removals(3));
  EXPECT_EQ(reply, (Reply{-1, kMarker + "[op 1] destination is not a direct system plugin child"}));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"removeBundle:0", "removeBundle:1"}));
}

// The text after the index is what() for anything derived from std::exception and a fixed phrase
// for other thrown values. The expected text of library exceptions is taken from what() at run
// time, because its wording depends on the standard library.
TEST(BatchRunner, EveryKindOfFailureBecomesAFailureReplyWithItsDescription) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string description;
  };
  const Case cases[] = {
      {"rejected", [] { throw HelperFailure::rejected("cannot stat staged input"); }, "cannot stat staged input"},
      {"missing directory", [] { throw HelperFailure::missingDirectory(); }, "plugin directory does not exist"},
      {"platform error", [] { throw std::system_error(EEXIST, std::generic_category(), "atomic plugin move failed"); },
       std::system_error(EEXIST, std::generic_category(), "atomic plugin move failed").what()},
      {"other standard exception", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"not an exception at all", [] { throw 17; }, "unexpected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.failWith = [&](const OperationRecord&) { c.raise(); };
    auto service = HelperService::create([] { return true; }, nullptr, recorder.procedures());
    EXPECT_EQ(runAndWait(*service, removals(2)), (Reply{-1, kMarker + "[op 0] " + c.description}));
  }
}

// The exception's own text does not reach the reply, which reads exactly as if the callback had
// returned false.
TEST(BatchRunner, AnAuthorizeCallbackThatThrowsIsARefusal) {
  Recorder recorder;
  auto service =
      HelperService::create([]() -> bool { throw std::runtime_error("no peer"); }, nullptr, recorder.procedures());
  EXPECT_EQ(runAndWait(*service, removals(1)),
            (Reply{-1, kMarker + "mutation requires the signed current Kiv main process"}));
  EXPECT_TRUE(recorder.calls.empty());
}

// Calls perform() directly, without a service. The case with an embedded NUL gives its length of
// 11 explicitly, as the NUL would otherwise end the string and leave a valid name.
TEST(Dispatch, OpSelectsTheProcedureExactlyAndCaseSensitively) {
  struct Case {
    std::optional<std::string> op;
    std::string ran;  // empty: refused as unknown
  };
  const Case cases[] = {
      {"installPkg", "installPkg"},
      {"copyBundle", "copyBundle"},
      {"swapBundle", "swapBundle"},
      {"removeBundle", "removeBundle"},
      {"restoreBundle", "restoreBundle"},
      {"CopyBundle", ""},
      {"copybundle", ""},
      {"INSTALLPKG", ""},
      {"copyBundle ", ""},
      {" removeBundle", ""},
      {std::string("copyBundle\0", 11), ""},
      {"", ""},
      {"deleteEverything", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.value_or("<no op>"));
    Recorder recorder;
    OperationRecord record{{"id", "x"}};
    // No value leaves the key out altogether, which is a different case from an empty "op"; both
    // are refused with the same text.
    if (c.op) record["op"] = *c.op;
    if (c.ran.empty()) {
      try {
        perform(record, recorder.procedures());
        ADD_FAILURE() << "accepted";
      } catch (const HelperFailure& failure) {
        // The bare text: the marker and the record index are added by the batch runner, as the
        // next test shows.
        EXPECT_STREQ(failure.what(), "unknown privileged operation");
      }
      EXPECT_TRUE(recorder.calls.empty());
    } else {
      perform(record, recorder.procedures());
      EXPECT_EQ(recorder.calls, (std::vector<std::string>{c.ran + ":x"}));
    }
  }
}

TEST(Dispatch, ARecordWithoutOpFailsAsUnknownWithIndexZero) {
  Recorder recorder;
  auto service = HelperService::create([] { return true; }, nullptr, recorder.procedures());
  EXPECT_EQ(runAndWait(*service, {{{"path", "/x"}}}), (Reply{-1, kMarker + "[op 0] unknown privileged operation"}));
}

TEST(SingleRequests, BecomeBatchesOfOneRecord) {
  std::mutex mutex;
  std::vector<OperationRecord> seen;
  // Fills all five slots, so the "op" in the kept record, not the procedure that ran, shows what
  // each request was turned into.
  const auto keep = [&](const OperationRecord& record, const OperationContext&) {
    std::lock_guard lock(mutex);
    seen.push_back(record);
  };
  auto service = HelperService::create([] { return true; }, nullptr, {keep, keep, keep, keep, keep});
  std::promise<void> a, b, c;
  const auto done = [](std::promise<void>& p) {
    return [&p](std::int32_t status, const std::string& message) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(message, "");
      p.set_value();
    };
  };
  service->installPkg("/private/tmp/a.pkg", done(a));
  service->copyBundle("/private/tmp/X.vst3", "/Library/Audio/Plug-Ins/VST3/ZelKa X.vst3", done(b));
  service->removeBundle("/Library/Audio/Plug-Ins/VST3/ZelKa X.vst3", done(c));
  a.get_future().wait();
  b.get_future().wait();
  c.get_future().wait();
  // All three replies have arrived, so the list is complete. The comparison also requires the
  // requests to have run in the order they were made.
  EXPECT_EQ(seen, (std::vector<OperationRecord>{
                      {{"op", "installPkg"}, {"path", "/private/tmp/a.pkg"}},
                      {{"op", "copyBundle"},
                       {"source", "/private/tmp/X.vst3"},
                       {"destination", "/Library/Audio/Plug-Ins/VST3/ZelKa X.vst3"}},
                      {{"op", "removeBundle"}, {"path", "/Library/Audio/Plug-Ins/VST3/ZelKa X.vst3"}},
                  }));
}

// The context a service is made with reaches every procedure it runs; a
// service made without one acts for no peer.
TEST(HelperServiceConstruction, HandsItsContextToEveryProcedure) {
  std::mutex mutex;
  std::vector<std::optional<uid_t>> peers;
  const auto keep = [&](const OperationRecord&, const OperationContext& context) {
    std::lock_guard lock(mutex);
    // Keeps an empty entry for a missing peer, so a run without one still counts.
    peers.push_back(context.peer ? std::optional<uid_t>(context.peer->uid) : std::nullopt);
  };
  const OperationProcedures procedures{keep, keep, keep, keep, keep};
  const auto peer = HelperService::create([] { return true; }, nullptr,
                                          OperationContext{PeerCredentials{1000, 1000, {4, 24}}}, procedures);
  const auto root = HelperService::create([] { return true; }, nullptr, procedures);
  EXPECT_EQ(runAndWait(*peer, removals(2)), (Reply{0, ""}));
  EXPECT_EQ(runAndWait(*root, removals(1)), (Reply{0, ""}));
  // Two entries from the batch of two, then one without a peer. The order is certain because the
  // first batch is waited for before the second starts.
  EXPECT_EQ(peers, (std::vector<std::optional<uid_t>>{1000, 1000, std::nullopt}));
}

// The missing callback is refused when the service is made, not when the first batch arrives.
TEST(HelperServiceConstruction, RequiresAnAuthorizeCallback) {
  EXPECT_THROW(HelperService::create(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace zelkakiv
