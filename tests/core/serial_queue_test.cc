// The serial queue and the requests that use it: order, no overlap, informational
// requests answered while it is busy, and the exit request behind a batch.
#include "helper/core/serial_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "helper/core/helper_service.h"

namespace zelkakiv {
namespace {

using namespace std::chrono_literals;

// A gate the test opens when it wants a blocked work item to go on.
class Gate {
 public:
  // Callable once per gate: a second set_value on the same promise throws std::future_error.
  void open() { promise_.set_value(); }
  void wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  // Declared after promise_ because its initializer uses it, and members are initialized in
  // declaration order. A shared future can be waited on repeatedly and from a const method, and a
  // wait after open() returns at once.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// What happened, in order, as told from any thread.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so a caller can compare it while other threads go on
  // adding.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Fills all five procedure slots with one that returns without throwing, which lets a permitted
// batch reply with status 0.
OperationProcedures succeedingProcedures() {
  const auto ok = [](const OperationRecord&, const OperationContext&) {};
  return {ok, ok, ok, ok, ok};
}

TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrder) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    SerialQueue queue("test.order");
    EXPECT_EQ(queue.label(), "test.order");
    for (int i = 0; i < 200; ++i) {
      // The index is captured by value because the loop variable has changed or gone by the time
      // the task runs; the rest is captured by reference and outlives the queue's scope.
      queue.async([&, i] {
        // fetch_add returns the count before the addition, so anything but 0 means another task
        // was still inside.
        if (running.fetch_add(1) != 0) overlapped = true;
        // Tasks 0, 50, 100 and 150 linger for 1 ms, which gives an overlap time to show.
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
  }  // the destructor runs everything submitted before it returns
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, ATaskThatThrowsDoesNotStopTheQueue) {
  // Declared before the queue, so it is destroyed after it and the last task cannot outlive the
  // promise it sets.
  std::promise<int> after;
  SerialQueue queue("test.throw");
  queue.async([] { throw std::runtime_error("boom"); });
  // Not derived from std::exception: a queue that caught only that type would let the int escape
  // its thread and end the process.
  queue.async([] { throw 7; });
  queue.async([&] { after.set_value(42); });
  EXPECT_EQ(after.get_future().get(), 42);
}

TEST(SerialQueue, RunBetweenTasksWaitsForTheRunningTask) {
  SerialQueue queue("test.between");
  Gate started, release;
  std::atomic<bool> taskDone{false};
  queue.async([&] {
    started.open();
    release.wait();
    // Stretches the time between the release and taskDone, so a runBetweenTasks that did not wait
    // would most likely read false.
    std::this_thread::sleep_for(20ms);
    taskDone = true;
  });
  started.wait();
  // Opened from a second thread, so the task can be let go while this one is blocked in
  // runBetweenTasks.
  std::thread opener([&] { release.open(); });
  bool sawDone = false;
  // sawDone is a plain bool read after the call, so the callback must have finished by the time
  // runBetweenTasks returns.
  queue.runBetweenTasks([&] { sawDone = taskDone.load(); });
  opener.join();
  EXPECT_TRUE(sawDone);
}

TEST(SerialQueue, ATaskDueLaterRunsAfterTheRunningTaskBeforeThoseWaitingAndNeverBeforeItIsDue) {
  std::vector<std::string> order;
  Gate started, release;  // outlive the queue, whose task waits on them
  {
    SerialQueue queue("test.after");
    queue.async([&] {
      started.open();
      release.wait();
      order.push_back("running");
    });
    started.wait();
    queue.after(0ms, [&] { order.push_back("due"); });
    // Far beyond the test's life: a destructor that waited for delayed tasks would hang here, and
    // one that ran them early would add a fourth entry.
    queue.after(24h, [&] { order.push_back("not yet due"); });
    queue.async([&] { order.push_back("waiting"); });
    release.open();
  }  // the destructor drops what is not yet due
  EXPECT_EQ(order, (std::vector<std::string>{"running", "due", "waiting"}));
}

TEST(SerialQueue, ProcessQueueCarriesTheOperationsLabel) {
  EXPECT_EQ(operationsQueue().label(), "com.zelkaaudio.kiv.helper.operations");
  // Each call must return the same object, since services share their order of work only by
  // sharing this queue.
  EXPECT_EQ(&operationsQueue(), &operationsQueue());
}

TEST(HelperServiceQueue, PingAndVersionAnswerWhileABatchOccupiesTheQueue) {
  Gate inBatch, release;
  // The authorize callback runs as part of the batch, so blocking in it keeps the queue occupied.
  // Its false then refuses the batch, which replies -1.
  auto service = HelperService::create([&] {
    inBatch.open();
    release.wait();
    return false;
  });
  std::promise<std::int32_t> batchStatus;
  service->runBatch({{{"op", "removeBundle"}}},
                    [&](std::int32_t status, const std::string&) { batchStatus.set_value(status); });
  inBatch.wait();

  std::string ping, version;
  // Neither answer is waited for: had the requests been queued behind the held batch, both strings
  // would still be empty at the checks.
  service->ping([&](const std::string& text) { ping = text; });
  service->version([&](const std::string& text) { version = text; });
  EXPECT_EQ(ping, "ZelKaKivHelper alive");
  EXPECT_EQ(version, "2.0.13");

  release.open();
  EXPECT_EQ(batchStatus.get_future().get(), -1);
}

TEST(HelperServiceQueue, BatchesOfDifferentServicesNeverOverlap) {
  Gate firstRunning, release;
  EventLog events;
  // Procedures are given by position; the fourth is the one a removeBundle record runs. The null
  // second argument means no restart callback.
  auto first = HelperService::create([&] { return true; }, nullptr,
                                     {nullptr, nullptr, nullptr,
                                      [&](const OperationRecord&, const OperationContext&) {
                                        events.add("first starts");
                                        firstRunning.open();
                                        release.wait();
                                        events.add("first ends");
                                      },
                                      nullptr});
  auto second = HelperService::create(
      [&] { return true; }, nullptr,
      {nullptr, nullptr, nullptr, [&](const OperationRecord&, const OperationContext&) { events.add("second runs"); },
       nullptr});
  std::promise<void> firstDone, secondDone;
  first->runBatch({{{"op", "removeBundle"}}}, [&](std::int32_t, const std::string&) { firstDone.set_value(); });
  firstRunning.wait();
  second->runBatch({{{"op", "removeBundle"}}}, [&](std::int32_t, const std::string&) { secondDone.set_value(); });
  // Gives the second batch time to start wrongly; it would then log "second runs" between the
  // first one's start and end.
  std::this_thread::sleep_for(50ms);
  release.open();
  firstDone.get_future().wait();
  secondDone.get_future().wait();
  EXPECT_EQ(events.entries(), (std::vector<std::string>{"first starts", "first ends", "second runs"}));
}

TEST(HelperServiceQueue, ExitRequestBehindABatchIsAnsweredAfterTheBatchReplied) {
  Gate release;
  EventLog events;
  // Blocks the batch inside its authorization, so the exit request is made while the batch is
  // unfinished.
  auto service = HelperService::create(
      [&] {
        release.wait();
        return true;
      },
      [&] {
        events.add("exit asked");
        return false;  // refused, so the test process keeps running
      },
      succeedingProcedures());
  std::promise<void> batchDone, exitDone;
  service->runBatch({{{"op", "copyBundle"}}}, [&](std::int32_t status, const std::string&) {
    events.add("batch replied " + std::to_string(status));
    batchDone.set_value();
  });
  service->selfTerminate([&](bool granted) {
    events.add(granted ? "exit granted" : "exit refused");
    exitDone.set_value();
  });
  std::this_thread::sleep_for(50ms);
  // The log must still be empty: an exit request that bypassed the queue would already have logged
  // "exit asked".
  EXPECT_TRUE(events.entries().empty());
  release.open();
  batchDone.get_future().wait();
  exitDone.get_future().wait();
  // The restart callback itself is consulted only after the batch's reply, not just answered after
  // it.
  EXPECT_EQ(events.entries(), (std::vector<std::string>{"batch replied 0", "exit asked", "exit refused"}));
}

TEST(HelperServiceQueue, WithoutARestartCallbackAuthorizeDecidesTheExit) {
  std::atomic<int> asked{0};
  auto service = HelperService::create([&] {
    ++asked;
    return false;
  });
  std::promise<bool> answer;
  service->selfTerminate([&](bool granted) { answer.set_value(granted); });
  EXPECT_FALSE(answer.get_future().get());
  // One exit request asks authorize exactly once.
  EXPECT_EQ(asked.load(), 1);
}

using HelperServiceExitDeathTest = ::testing::Test;

TEST_F(HelperServiceExitDeathTest, GrantedExitEndsTheProcessWithZeroAfterTheRunningOperation) {
  // This style runs the death test's child by starting the test binary afresh, so it does not
  // depend on threads left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto service = HelperService::create([] { return true; });
        std::promise<bool> answer;
        service->selfTerminate([&](bool granted) { answer.set_value(granted); });
        if (!answer.get_future().get()) _exit(3);
        // An operation that is still running when the 0.2 s timer fires must
        // be allowed to finish before the process ends.
        operationsQueue().async([] {
          // Outlasts the 0.2 s timer by far. Status 0 with the text shows the exit waited; status
          // 0 without it would mean the task was cut off, and 5 that no exit came within 10 s.
          std::this_thread::sleep_for(600ms);
          const char text[] = "operation finished\n";
          (void)!::write(2, text, sizeof text - 1);
        });
        std::this_thread::sleep_for(10s);
        _exit(5);
      },
      ::testing::ExitedWithCode(0), "operation finished");
}

// Authorize allows everything here, so the refusal can come only from the restart callback. Status
// 3 would mean the exit was granted despite it.
TEST_F(HelperServiceExitDeathTest, RefusedExitKeepsTheProcessRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own, which must still be running past the exit delay
  // and end with its own status: were the refusal ignored, the scheduled exit
  // would end it with status 0 first.
  EXPECT_EXIT(
      {
        auto service = HelperService::create([] { return true; }, [] { return false; });
        std::promise<bool> answer;
        service->selfTerminate([&](bool granted) { answer.set_value(granted); });
        if (answer.get_future().get()) _exit(3);
        std::this_thread::sleep_for(400ms);  // past the exit delay
        const char text[] = "still running\n";
        (void)!::write(2, text, sizeof text - 1);
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "still running");
}

}  // namespace
}  // namespace zelkakiv
