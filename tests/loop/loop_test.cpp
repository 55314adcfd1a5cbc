#include <gtest/gtest.h>

#include <thread>

#include "cmd/kartozweb/loop.hpp"
#include "handover/queue.hpp"
#include "logging/capture.hpp"

namespace kartozweb::app {
namespace {

using handover::Queue;

struct FakeMonitor {
  Queue<std::error_code> errors;
  Queue<cardmonitor::Event> events;
  int starts = 0;
  Queue<std::error_code>& Errors() { return errors; }
  Queue<cardmonitor::Event>& Events() { return events; }
  void Start() { ++starts; }
};

struct FakePage {
  Queue<std::error_code> errors;
  Queue<handover::Signal> closed;
  Queue<proxy::StateNotification> state_notifications;
  Queue<proxy::VersionNotification> version_notifications;
  Queue<proxy::EndpointRequest> endpoint_requests;
  std::vector<std::string> notified;
  std::vector<std::pair<std::uint64_t, proxy::EndpointResponse>> responses;
  Queue<std::error_code>& Errors() { return errors; }
  Queue<handover::Signal>& Closed() { return closed; }
  Queue<proxy::StateNotification>& StateNotifications() { return state_notifications; }
  Queue<proxy::VersionNotification>& VersionNotifications() { return version_notifications; }
  Queue<proxy::EndpointRequest>& EndpointRequests() { return endpoint_requests; }
  std::error_code NotifyState(const proxy::StateNotification& n) {
    notified.push_back(proxy::EncodeParams(n));
    return {};
  }
  std::error_code RespondEndpoint(std::uint64_t id, const proxy::EndpointResponse& r) {
    responses.emplace_back(id, r);
    return {};
  }
};

// Plays a session: tells the observer what `card` says happened to the card, then gives
// `outcome`.
struct FakeSession {
  enum class Card { Untouched, Used, UsedThenFailed, NotReached, ServiceGone };
  Expected<sdk::Result> outcome = Fail(sdk::Error::Disconnected);
  Card card = Card::Untouched;
  std::vector<std::string> readers;
  Expected<sdk::Result> DoSession(const std::string& reader, const std::string&,
                                  sdk::SessionObserver* observer) {
    readers.push_back(reader);
    if (card == Card::Used || card == Card::UsedThenFailed) observer->CardInUse();
    if (card == Card::UsedThenFailed || card == Card::NotReached)
      observer->CardFailed(sdk::CardFault::CardUnavailable);
    if (card == Card::ServiceGone) {
      observer->CardFailed(sdk::CardFault::ServiceUnavailable);
      observer->CardFailed(
          sdk::CardFault::CardUnavailable);  // what follows a gone service stays its failure
    }
    return outcome;
  }
};

// The SAM servers the tests name are on allowed hosts.
Config SamHosts() {
  Config cfg = DefaultConfig();
  cfg.allowed_host_domains = {"sam.example", "e"};
  return cfg;
}

// Runs the loop on its own thread; the test plays the producers. Every Send returns only
// once the loop has taken the item, and the loop handles items one at a time, so the
// effects of an item are visible once the next item has been taken.
class LoopTest : public ::testing::Test {
 protected:
  void StartLoop() {
    thread_ = std::thread([this] {
      loop(monitor_, page_, session_, cfg_,
           [this](const std::string& reader, const std::string& endpoint) {
             session_starts_.push_back(reader + " " + endpoint);
           });
    });
  }
  void EndWithDisconnected() {
    page_.StateNotifications().Send({proxy::State::Disconnected});
    thread_.join();
  }
  void TearDown() override {
    if (thread_.joinable()) {
      page_.Closed().Send({});
      thread_.join();
    }
  }
  std::vector<std::string> MainLines() {
    std::vector<std::string> lines;
    for (auto& m : log_.Messages()) {
      if (m.starts_with("main: ")) lines.push_back(m);
    }
    return lines;
  }

  logging::Capture log_;
  FakeMonitor monitor_;
  FakePage page_;
  FakeSession session_;
  Config cfg_ = SamHosts();
  std::vector<std::string> session_starts_;  // written by the loop's thread
  std::thread thread_;
};

TEST_F(LoopTest, CardEventsBecomeStateNotificationsAfterConnected) {
  StartLoop();
  page_.StateNotifications().Send({proxy::State::Connected});
  page_.StateNotifications().Send({proxy::State::Connected});
  monitor_.Events().Send({cardmonitor::State::Ready, "Reader A"});
  monitor_.Events().Send({cardmonitor::State::Ready, "Reader B"});
  monitor_.Events().Send({cardmonitor::State::NoCard, "Reader B"});
  page_.VersionNotifications().Send({"2.0"});
  EndWithDisconnected();

  EXPECT_EQ(monitor_.starts, 1);
  EXPECT_EQ(page_.notified,
            (std::vector<std::string>{R"({"state":"READY"})", R"({"state":"READY"})",
                                      R"({"state":"NO_CARD"})"}));
  EXPECT_EQ(MainLines(), (std::vector<std::string>{
                             "main: remote party connected",
                             "main: local state changed:  -> READY",
                             "main: local state changed: READY -> READY",
                             "main: local state changed: READY -> NO_CARD",
                             "main: remote party version notification: 2.0",
                             "main: remote party disconnected",
                         }));
}

TEST_F(LoopTest, DisconnectedFirstEndsWithoutStartingTheMonitor) {
  StartLoop();
  EndWithDisconnected();
  EXPECT_EQ(monitor_.starts, 0);
  EXPECT_EQ(MainLines(), std::vector<std::string>{"main: remote party disconnected"});
}

TEST_F(LoopTest, EachEndingHasItsLastLine) {
  struct Case {
    std::function<void(FakeMonitor&, FakePage&)> end;
    std::string line;
  };
  const Case cases[] = {
      {[](FakeMonitor& m, FakePage&) {
         m.Errors().Send(std::make_error_code(std::errc::io_error));
       },
       "main: card monitor error: Input/output error"},
      {[](FakeMonitor&, FakePage& p) { p.Errors().Send(proxy::Error::Websocket); },
       "main: proxy error: proxy: websocket error"},
      {[](FakeMonitor&, FakePage& p) { p.Closed().Send({}); }, "main: proxy closed"},
  };
  for (const Case& c : cases) {
    logging::Capture log;
    FakeMonitor monitor;
    FakePage page;
    FakeSession session;
    std::thread t([&] { loop(monitor, page, session, SamHosts()); });
    c.end(monitor, page);
    t.join();
    EXPECT_EQ(log.Messages().back(), c.line);
  }
}

TEST_F(LoopTest, EndpointRequestBeforeAnyStateWarnsAndUsesEmptyReader) {
  StartLoop();
  page_.EndpointRequests().Send({7, "wss://sam.example/s"});
  EndWithDisconnected();
  ASSERT_EQ(session_.readers, std::vector<std::string>{""});
  auto lines = MainLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "main: got endpoint request but remote state is ; continuing anyway");
  EXPECT_EQ(lines[1], "main: got endpoint request but local state is ; continuing anyway");
  EXPECT_EQ(lines[2], "main: starting sdk session; endpoint: wss://sam.example/s reader: ");
  EXPECT_TRUE(lines[3].starts_with("main: finished sdk session; duration: ")) << lines[3];
  EXPECT_EQ(lines[4], "main: session with endpoint wss://sam.example/s failed: sdk: disconnected");
  ASSERT_EQ(page_.responses.size(), 1u);
  EXPECT_EQ(page_.responses[0].first, 7u);
  EXPECT_EQ(
      proxy::EncodeResponse(7, page_.responses[0].second),
      R"({"id":7,"result":{"finish_status":"FAILURE","cause":1013,"cause_args":null,"retry_enabled":false,"result":null,)"
      R"("reason":"SAM_GONE"}})");
}

TEST_F(LoopTest, OnlyTheLocalWarningWhenConnectedWithoutCard) {
  session_.outcome = sdk::Result{false, 5, {"1", R"("two")"}, true, std::string(R"({"k":1})")};
  StartLoop();
  page_.StateNotifications().Send({proxy::State::Connected});
  monitor_.Events().Send({cardmonitor::State::NoCard, "Reader"});
  page_.EndpointRequests().Send({1, "wss://e"});
  EndWithDisconnected();
  EXPECT_FALSE(log_.ContainsPrefix("main: got endpoint request but remote state"));
  EXPECT_TRUE(
      log_.Contains("main: got endpoint request but local state is NO_CARD; continuing anyway"));
  EXPECT_TRUE(log_.Contains("main: session with endpoint wss://e succeeded: false cause: 5"));
  EXPECT_EQ(session_.readers, std::vector<std::string>{"Reader"});
  EXPECT_EQ(
      proxy::EncodeResponse(1, page_.responses.at(0).second),
      R"({"id":1,"result":{"finish_status":"FAILURE","cause":5,"cause_args":[1,"two"],"retry_enabled":true,"result":{"k":1}}})");
}

// An endpoint the launch could not have used is refused before any session: no server,
// no card, one line naming the endpoint and the rule, and the page gets cause 1011.
TEST_F(LoopTest, EndpointsThatFailTheLaunchChecksStartNoSession) {
  const struct {
    std::string endpoint;
    std::string line;
  } cases[] = {
      {"wss://evil.test/s", "main: endpoint host not allowed: wss://evil.test/s"},
      {"wss://127.0.0.1:8443/s", "main: endpoint host not allowed: wss://127.0.0.1:8443/s"},
      {"wss://evilsam.example/s", "main: endpoint host not allowed: wss://evilsam.example/s"},
      {"ws://sam.example/s", "main: endpoint scheme not allowed: ws://sam.example/s: ws"},
      {"https://sam.example/s", "main: endpoint scheme not allowed: https://sam.example/s: https"},
      {"", "main: endpoint scheme not allowed: : "},
      {"//sam.example/s", "main: endpoint scheme not allowed: //sam.example/s: "},
      {"wss://sam.example/a b", "main: failed to parse endpoint: wss://sam.example/a b: leftover"},
      {"wss://user:pin@sam.example/s",
       "main: endpoint has user information: wss://user:pin@sam.example/s"},
      {"wss://x%2e.sam.example/s",
       "main: endpoint host is percent-encoded: wss://x%2e.sam.example/s"},
      {"wss://sam.example:0/s", "main: endpoint port not valid: wss://sam.example:0/s: 0"},
      {"wss://sam.example:/s", "main: endpoint port not valid: wss://sam.example:/s: "},
  };
  session_.card = FakeSession::Card::Used;
  StartLoop();
  page_.StateNotifications().Send({proxy::State::Connected});
  monitor_.Events().Send({cardmonitor::State::Ready, "Reader"});
  std::uint64_t id = 0;
  for (const auto& c : cases) page_.EndpointRequests().Send({++id, c.endpoint});
  page_.EndpointRequests().Send(
      {++id, "WSS://sam.example:8443/s"});  // passes: the scheme is lower-cased
  EndWithDisconnected();

  EXPECT_EQ(session_.readers, std::vector<std::string>{"Reader"})
      << "only the last request ran a session";
  EXPECT_EQ(session_starts_, std::vector<std::string>{"Reader WSS://sam.example:8443/s"})
      << "the user hears of the session that ran, and only of it";
  ASSERT_EQ(page_.responses.size(), std::size(cases) + 1);
  std::vector<std::string> lines = MainLines();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].endpoint);
    EXPECT_EQ(page_.responses[i].first, i + 1);
    EXPECT_EQ(
        proxy::EncodeResponse(i + 1, page_.responses[i].second),
        R"({"id":)" + std::to_string(i + 1) +
            R"(,"result":{"finish_status":"FAILURE","cause":1011,"cause_args":null,"retry_enabled":false,"result":null,)"
            R"("reason":"ENDPOINT_NOT_ALLOWED"}})");
    EXPECT_EQ(lines.at(2 + i), cases[i].line);
  }
  EXPECT_EQ(lines.at(2 + std::size(cases)),
            "main: starting sdk session; endpoint: WSS://sam.example:8443/s reader: Reader");
}

// Which part failed reaches the page beside the cause, and the user hears of the card only
// when the session took it.
TEST_F(LoopTest, TheAnswerNamesThePartThatFailedAndTheNoticeComesWithTheCard) {
  using Card = FakeSession::Card;
  const sdk::Result refused{false, 7, {}, true, std::nullopt};
  const sdk::Result done{true, 0, {}, false, std::nullopt};
  const std::string failed = R"("finish_status":"FAILURE","cause":)";
  const std::string helper_failed = R"(,"cause_args":null,"retry_enabled":false,"result":null)";
  const std::string server_refused =
      R"("finish_status":"FAILURE","cause":7,"cause_args":[],"retry_enabled":true,"result":null)";
  const struct {
    std::string name;
    Expected<sdk::Result> outcome;
    Card card;
    std::string answer;  // inside "result"
    bool card_in_use;
  } cases[] = {
      {"server unreachable", Fail(sdk::Error::CouldNotConnect), Card::Untouched,
       failed + "1011" + helper_failed + R"(,"reason":"SAM_UNREACHABLE")", false},
      {"tls", Fail(sdk::Error::SSLProblem), Card::Untouched,
       failed + "1012" + helper_failed + R"(,"reason":"SAM_TLS")", false},
      {"server gone", Fail(sdk::Error::Disconnected), Card::Used,
       failed + "1013" + helper_failed + R"(,"reason":"SAM_GONE")", true},
      {"subprotocol", Fail(sdk::Error::UnsupportedProtocolVersion), Card::Untouched,
       failed + "1014" + helper_failed + R"(,"reason":"SAM_SUBPROTOCOL")", false},
      {"protocol", Fail(sdk::Error::InvalidMessage), Card::Used,
       failed + "999" + helper_failed + R"(,"reason":"SAM_PROTOCOL")", true},
      {"card failed, then the server went", Fail(sdk::Error::Disconnected), Card::UsedThenFailed,
       failed + "1013" + helper_failed + R"(,"reason":"CARD_UNAVAILABLE")", true},
      {"card failed, then the server's verdict", refused, Card::UsedThenFailed,
       server_refused + R"(,"reason":"CARD_UNAVAILABLE")", true},
      {"no card to connect to, then the server's verdict", refused, Card::NotReached,
       server_refused + R"(,"reason":"CARD_UNAVAILABLE")", false},
      {"service gone, then the card", refused, Card::ServiceGone,
       server_refused + R"(,"reason":"SERVICE_UNAVAILABLE")", false},
      {"the server's verdict alone", refused, Card::Used, server_refused, true},
      {"success", done, Card::Used,
       R"("finish_status":"SUCCESS","cause":0,"cause_args":[],"retry_enabled":false,"result":null)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMonitor monitor;
    FakePage page;
    FakeSession session;
    session.outcome = c.outcome;
    session.card = c.card;
    std::vector<std::string> told;
    std::thread t([&] {
      loop(monitor, page, session, SamHosts(),
           [&](const std::string& reader, const std::string& endpoint) {
             told.push_back(reader + " " + endpoint);
           });
    });
    monitor.Events().Send({cardmonitor::State::Ready, "Reader"});
    page.EndpointRequests().Send({3, "wss://sam.example/s"});
    page.Closed().Send({});
    t.join();
    ASSERT_EQ(page.responses.size(), 1u);
    EXPECT_EQ(proxy::EncodeResponse(3, page.responses[0].second),
              R"({"id":3,"result":{)" + c.answer + "}}");
    EXPECT_EQ(told, c.card_in_use ? std::vector<std::string>{"Reader wss://sam.example/s"}
                                  : std::vector<std::string>{});
  }
}

// The service gone: the page hears it before the loop ends, in the state old pages know;
// any other monitor failure ends the loop without a word to the page.
TEST(LoopEnd, ServiceGoneIsToldToThePageBeforeTheEnd) {
  const struct {
    std::error_code error;
    std::vector<std::string> notified;
  } cases[] = {
      {cardmonitor::Error::ServiceUnavailable,
       {R"({"state":"READY"})",
        R"({"state":"READER_DISCONNECTED","reason":"SERVICE_UNAVAILABLE"})"}},
      {cardmonitor::Error::Unknown, {R"({"state":"READY"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    logging::Capture log;
    FakeMonitor monitor;
    FakePage page;
    FakeSession session;
    std::error_code ended_with;
    std::thread t([&] { ended_with = loop(monitor, page, session, SamHosts()); });
    monitor.Events().Send({cardmonitor::State::Ready, "Reader"});
    monitor.Errors().Send(c.error);
    t.join();
    EXPECT_EQ(ended_with, c.error);
    EXPECT_EQ(page.notified, c.notified);
    EXPECT_EQ(log.Messages().back(), "main: card monitor error: " + c.error.message());
  }
}

TEST(ReasonForSessionError, ByIdentityAndNothingForAStrangeError) {
  EXPECT_EQ(ReasonForSessionError(sdk::Error::CouldNotConnect), proxy::Reason::SamUnreachable);
  EXPECT_EQ(ReasonForSessionError(std::make_error_code(std::errc::io_error)), std::nullopt);
  EXPECT_EQ(FailedSessionResponse(std::make_error_code(std::errc::io_error), std::nullopt).cause,
            999);
}

TEST(CauseForSessionError, ByIdentityNotByText) {
  EXPECT_EQ(CauseForSessionError(sdk::Error::CouldNotConnect), 1011);
  EXPECT_EQ(CauseForSessionError(sdk::Error::SSLProblem), 1012);
  EXPECT_EQ(CauseForSessionError(sdk::Error::Disconnected), 1013);
  EXPECT_EQ(CauseForSessionError(sdk::Error::UnsupportedProtocolVersion), 1014);
  EXPECT_EQ(CauseForSessionError(sdk::Error::InvalidMessage), 999);
  // Another category's error that reads the same as one of ours.
  class Lookalike final : public std::error_category {
    const char* name() const noexcept override { return "lookalike"; }
    std::string message(int) const override { return "sdk: disconnected"; }
  } static const lookalike;
  std::error_code same_text(4, lookalike);
  ASSERT_EQ(same_text.message(), std::error_code(sdk::Error::Disconnected).message());
  EXPECT_EQ(CauseForSessionError(same_text), 999);
}

TEST(MonitorStateToProxyState, MapsTheThreeReportedStatesAndNotInitial) {
  EXPECT_EQ(monitorStateToProxyState(cardmonitor::State::ReaderDisconnected),
            proxy::State::ReaderDisconnected);
  EXPECT_EQ(monitorStateToProxyState(cardmonitor::State::NoCard), proxy::State::NoCard);
  EXPECT_EQ(monitorStateToProxyState(cardmonitor::State::Ready), proxy::State::Ready);
  EXPECT_EQ(monitorStateToProxyState(cardmonitor::State::Initial), std::nullopt);
}

}  // namespace
}  // namespace kartozweb::app
