// The monitor's task against the fake service: reports, error mapping, and its lifecycle.
#include "cardmonitor/monitor.hpp"

#include <gtest/gtest.h>

#include "cardmonitor/task.hpp"
#include "logging/capture.hpp"
#include "pcsc/errors.hpp"
#include "tests/cardmonitor/monitor_testing.hpp"
#include "tests/pcsc/fake_api.hpp"

namespace kartozweb::cardmonitor {
namespace {

using pcsc::testing::FakeApi;
using testing::ReceiveWithin;
using Op = FakeApi::Op;

// The same limit as in the helpers, so a wait on the fake gives up no sooner than a receive does.
constexpr auto kPatience = testing::kPatience;

// Each test holds its monitor as a local or in a loop body, so the monitor is gone before the fake
// service and the log capture it works with. The one test that leaves a task behind waits for that
// task's release before it returns.
class CardMonitor : public ::testing::Test {
 protected:
  // New already establishes the context, so a scripted failure for Establish has to be set before
  // this call. Failures for List and Wait can still be set afterwards, because the task makes no
  // such call before Start.
  std::unique_ptr<Monitor> Make() {
    Expected<std::unique_ptr<Monitor>> monitor = Monitor::New(api);
    EXPECT_TRUE(monitor);
    return std::move(*monitor);
  }
  // The task has reacted to everything so far and sleeps in a wait that began after
  // `waits_before` earlier ones.
  void ExpectAsleepAfter(int waits_before) {
    // Both checks are needed: the count alone is also met by a wait that returned at once, and the
    // second check alone by an earlier wait. With waits_before = 1 the second wait must have begun
    // before the sleep counts.
    ASSERT_TRUE(api.WaitForCalls(Op::Wait, waits_before + 1, kPatience));
    ASSERT_TRUE(api.WaitUntilWaiting(kPatience));
  }

  logging::Capture log;
  FakeApi api;
};

// A failure in New comes back as the pcsc code itself. Only the running task turns codes into the
// monitor's own Error values.
TEST_F(CardMonitor, NewGivesTheServicesOwnFailure) {
  api.Script(Op::Establish, {SCARD_E_NO_SERVICE});
  Expected<std::unique_ptr<Monitor>> monitor = Monitor::New(api);
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error(), pcsc::Code::NoService);
}

TEST_F(CardMonitor, WithNoReaderReportsOnceThenSleeps) {
  auto monitor = Make();
  monitor->Start();
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::ReaderDisconnected, ""}));
  // One wait comes before the sleeping one, namely the one that fails on the placeholder.
  ExpectAsleepAfter(1);
  // The placeholder is gone from the names by now, but the pseudo reader stays, so that attaching
  // a reader can still end the wait.
  EXPECT_EQ(api.Last().wait_names, std::vector<std::string>{pcsc::kPnpNotification});
  // Without a time limit only a change or a cancel wakes the task; there is no polling.
  EXPECT_EQ(api.Last().timeout, static_cast<DWORD>(INFINITE));
  EXPECT_FALSE(monitor->Events().TryReceive());
}

// Each report is taken before the next change is made, so two changes cannot merge into one
// report. The last step shows that a reader matching no pattern is still chosen when it is the
// only one.
TEST_F(CardMonitor, FollowsCardAndReaderOfThePreferredReader) {
  api.SetReaders({"Gemalto Reader"});
  auto monitor = Make();
  monitor->Start();
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::NoCard, "Gemalto Reader"}));
  api.SetCard("Gemalto Reader", true);
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::Ready, "Gemalto Reader"}));
  api.SetCard("Gemalto Reader", false);
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::NoCard, "Gemalto Reader"}));
  api.SetReaders({});
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::ReaderDisconnected, ""}));
  api.SetReaders({"Plain Reader"});
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::NoCard, "Plain Reader"}));
}

// The first wait fails on the placeholder; a report made from the states before it would
// say "no card" for a card that is in the reader.
TEST_F(CardMonitor, FirstReportShowsACardAlreadyInTheReader) {
  api.SetReaders({"Gemalto Reader"});
  api.SetCard("Gemalto Reader", true);
  auto monitor = Make();
  monitor->Start();
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::Ready, "Gemalto Reader"}));
  // Two waits come first: the failure on the placeholder and the one that found the card.
  ExpectAsleepAfter(2);
  EXPECT_FALSE(monitor->Events().TryReceive());
}

// A report is sent only when the state or the reader name differs from the last one. "Plain
// Reader" matches no pattern, so its priority is 0 with or without a card and "Gemalto Reader"
// stays chosen.
TEST_F(CardMonitor, ChangesThatLeaveThePairAloneSendNothing) {
  api.SetReaders({"Gemalto Reader", "Plain Reader"});
  auto monitor = Make();
  monitor->Start();
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::NoCard, "Gemalto Reader"}));
  ExpectAsleepAfter(2);
  api.SetCard("Plain Reader", true);
  ExpectAsleepAfter(3);  // woke up, evaluated, and waits again without sending
  EXPECT_FALSE(monitor->Events().TryReceive());
}

TEST_F(CardMonitor, AReaderGoneBetweenListingAndWaitingCostsOneExtraPass) {
  api.SetReaders({"Gemalto A", "Plain B"});
  // The second wait is the first one made without the placeholder. Taking "Plain B" away at that
  // moment leaves the task waiting on a name it has just listed.
  api.SetHook(Op::Wait, [&](int call) {
    if (call == 2) api.SetReaders({"Gemalto A"});
  });
  auto monitor = Make();
  monitor->Start();
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::NoCard, "Gemalto A"}));
  // Placeholder failure, unknown-reader failure, the wait that reported, the one asleep.
  ExpectAsleepAfter(3);
  EXPECT_EQ(api.Calls(Op::Wait), 4);
}

// A code means the same whether listing or waiting returns it. Losing the service is reported
// without a log line, while Unknown hides the code, so there the log must name the call and the
// reason.
TEST_F(CardMonitor, ReportsOneErrorAndEnds) {
  struct Case {
    Op op;
    LONG code;
    std::error_code expected;
    const char* logged;  // nullptr: nothing logged
  } cases[] = {
      {Op::List, SCARD_E_NO_SERVICE, Error::ServiceUnavailable, nullptr},
      {Op::List, SCARD_F_COMM_ERROR, Error::ServiceUnavailable, nullptr},
      {Op::List, SCARD_W_SECURITY_VIOLATION, Error::ServiceUnavailable, nullptr},
      {Op::List, SCARD_E_INVALID_HANDLE, Error::Unknown,
       "cardmonitor: failed to list readers: SCardListReaders: Invalid handle."},
      {Op::Wait, SCARD_E_NO_SERVICE, Error::ServiceUnavailable, nullptr},
      {Op::Wait, SCARD_F_COMM_ERROR, Error::ServiceUnavailable, nullptr},
      {Op::Wait, SCARD_W_SECURITY_VIOLATION, Error::ServiceUnavailable, nullptr},
      {Op::Wait, SCARD_E_TIMEOUT, Error::Unknown,
       "cardmonitor: failed to get status change: SCardGetStatusChange: Command timeout."},
  };
  for (const Case& c : cases) {
    const pcsc::Call call =
        c.op == Op::List ? pcsc::Call::ListReaders : pcsc::Call::GetStatusChange;
    SCOPED_TRACE(pcsc::MakeError(call, c.code).message());
    // A fake and a capture for each case let the call counts and log lines start from nothing.
    FakeApi fake;
    logging::Capture captured;
    fake.SetReaders({"Gemalto Reader"});
    auto monitor = std::move(*Monitor::New(fake));
    // Set after New, so the context exists, and before Start, so the first pass already meets the
    // failure.
    fake.Always(c.op, c.code);
    monitor->Start();
    EXPECT_EQ(ReceiveWithin(monitor->Errors()), c.expected);
    // Counted once the error has arrived. Destroy then waits for the task to end, so a further
    // pass would show up as a higher count.
    int lists = fake.Calls(Op::List);
    int waits = fake.Calls(Op::Wait);
    monitor->Destroy();
    EXPECT_EQ(fake.Calls(Op::List), lists);  // no pass after the error
    EXPECT_EQ(fake.Calls(Op::Wait), waits);
    EXPECT_FALSE(monitor->Events().TryReceive());
    std::vector<std::string> lines = captured.Messages();
    if (c.logged != nullptr) {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    }
  }
}

TEST_F(CardMonitor, ToleratedFailuresLetThePassGoOn) {
  struct Case {
    Op op;
    LONG code;
    Event first;
  } cases[] = {
      {Op::List, SCARD_E_NO_READERS_AVAILABLE, {State::ReaderDisconnected, ""}},
      {Op::Wait, SCARD_E_CANCELLED, {State::NoCard, "Gemalto Reader"}},
      {Op::Wait, SCARD_E_READER_UNAVAILABLE, {State::NoCard, "Gemalto Reader"}},
      {Op::Wait, SCARD_E_UNKNOWN_READER, {State::NoCard, "Gemalto Reader"}},
  };
  for (const Case& c : cases) {
    const pcsc::Call call =
        c.op == Op::List ? pcsc::Call::ListReaders : pcsc::Call::GetStatusChange;
    SCOPED_TRACE(pcsc::MakeError(call, c.code).message());
    FakeApi fake;
    fake.SetReaders({"Gemalto Reader"});
    auto monitor = std::move(*Monitor::New(fake));
    // Only the first two calls fail; after that the fake answers as usual.
    fake.Script(c.op, {c.code, c.code});
    monitor->Start();
    EXPECT_EQ(ReceiveWithin(monitor->Events()), c.first);
    // Having no readers available counts as an empty list, so it is reported as such. Once the
    // script is used up, the listing finds the reader and a second report follows.
    if (c.first.state == State::ReaderDisconnected) {
      EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::NoCard, "Gemalto Reader"}));
    }
    EXPECT_FALSE(monitor->Errors().TryReceive());
  }
}

TEST_F(CardMonitor, AWaitThatKeepsFailingAtOncePauses) {
  // Two failures in a row cost no time, since an ordinary start has one for the placeholder and a
  // vanished reader adds another.
  EXPECT_EQ(FailurePause(1).count(), 0);
  EXPECT_EQ(FailurePause(2).count(), 0);
  EXPECT_GT(FailurePause(3).count(), 0);
  EXPECT_GT(FailurePause(4), FailurePause(3));
  // The growth stops at one second, so even a very long run of failures cannot stretch the pause
  // further.
  EXPECT_EQ(FailurePause(1000), std::chrono::seconds(1));

  api.SetReaders({"Gemalto Reader"});
  api.Always(Op::Wait, SCARD_E_READER_UNAVAILABLE);
  auto monitor = Make();
  monitor->Start();
  ASSERT_TRUE(
      log.WaitFor("cardmonitor: status wait keeps failing: SCardGetStatusChange: "
                  "Reader is unavailable.; pausing between attempts",
                  kPatience))
      << ::testing::PrintToString(log.Messages());
  // Reaching a fifth wait shows that the task goes on trying after it has logged the failure.
  ASSERT_TRUE(api.WaitForCalls(Op::Wait, 5, kPatience));
  monitor->Destroy();
  // The message appears once for the whole run of failures, not once per attempt.
  EXPECT_EQ(log.Messages().size(), 1u) << ::testing::PrintToString(log.Messages());
}

TEST_F(CardMonitor, StopEndsAWaitInProgress) {
  auto monitor = Make();
  monitor->Start();
  // The report has to be taken, because the task stays at its send until someone receives it and
  // would never get to the next wait.
  ASSERT_TRUE(ReceiveWithin(monitor->Events()));
  ExpectAsleepAfter(1);
  EXPECT_EQ(api.Calls(Op::Cancel), 0);
  monitor->Stop();
  EXPECT_EQ(api.Calls(Op::Cancel), 1);
  // A second Stop must not cancel again.
  monitor->Stop();
  EXPECT_EQ(api.Calls(Op::Cancel), 1);
  monitor->Destroy();
  EXPECT_FALSE(api.Waiting());
  EXPECT_EQ(api.Calls(Op::Wait), 2);  // the cancelled one was the last
  // One listing for each of the two passes; none follows the cancelled wait.
  EXPECT_EQ(api.Calls(Op::List), 2);
  EXPECT_EQ(api.Calls(Op::Release), 1);
  EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(log.Messages());
}

// Without a task there is no wait to cancel, yet the context from New must still be given back,
// and only once although Destroy runs twice. A Start after Destroy must not begin a pass.
TEST_F(CardMonitor, StopAndDestroyBeforeStart) {
  auto monitor = Make();
  monitor->Stop();
  monitor->Destroy();
  monitor->Destroy();
  monitor->Start();
  EXPECT_EQ(api.Calls(Op::Cancel), 0);
  EXPECT_EQ(api.Calls(Op::Release), 1);
  EXPECT_EQ(api.Calls(Op::List), 0);
}

TEST_F(CardMonitor, DestroyReleasesTheContextOnlyAfterTheTaskEnded) {
  api.SetReaders({"Gemalto Reader"});
  // Starts as true, so the check below also fails if the hook never runs.
  bool waiting_at_release = true;
  api.SetHook(Op::Release, [&](int) { waiting_at_release = api.Waiting(); });
  {
    // The inner scope makes the destructor do the stopping, without a call to Destroy.
    auto monitor = Make();
    monitor->Start();
    // Nobody takes the report: the task is stuck at its send when destruction begins.
    ASSERT_TRUE(api.WaitForCalls(Op::Wait, 2, kPatience));
  }
  EXPECT_EQ(api.Calls(Op::Release), 1);
  EXPECT_FALSE(waiting_at_release);
  EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(log.Messages());
}

// With every cancel failing, nothing ends the wait, so Destroy can only stop waiting for the task
// after a limit.
TEST_F(CardMonitor, DestroyGivesUpOnATaskThatCannotBeWoken) {
  api.SetReaders({"Gemalto Reader"});
  api.Always(Op::Cancel, SCARD_E_INVALID_HANDLE);
  auto monitor = Make();
  monitor->Start();
  ASSERT_TRUE(ReceiveWithin(monitor->Events()));
  ExpectAsleepAfter(2);
  monitor->Destroy();
  EXPECT_TRUE(log.Contains(
      "cardmonitor: failed to cancel context: SCardCancel: Invalid handle.; ignoring"));
  EXPECT_TRUE(log.Contains("cardmonitor: background task did not end; leaving it behind"));
  // The task is still waiting on this context, so releasing it here would pull it away during a
  // call.
  EXPECT_EQ(api.Calls(Op::Release), 0);
  // The task must not depend on the monitor object, which is gone while it still sleeps.
  monitor.reset();
  // Once the wait ends the task finds its queues closed, ends, and releases the context.
  api.SetCard("Gemalto Reader", true);
  // This release is made by the task. Waiting for it also keeps the fake alive while the task
  // still needs it.
  EXPECT_TRUE(api.WaitForCalls(Op::Release, 1, kPatience));
}

// The monitor is never started, so it is Destroy that makes the failing release, and it still
// returns normally.
TEST_F(CardMonitor, FailedReleaseIsLoggedAndIgnored) {
  api.Script(Op::Release, {SCARD_E_INVALID_HANDLE});
  auto monitor = Make();
  monitor->Destroy();
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"cardmonitor: failed to release context: SCardReleaseContext: "
                                     "Invalid handle.; ignoring"});
}

}  // namespace
}  // namespace kartozweb::cardmonitor
