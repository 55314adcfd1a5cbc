// The page channel client against a relay played by ws_peer.py over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "logging/capture.hpp"
#include "proxy/client.hpp"
#include "tests/support/threads.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/ws_peer.hpp"

namespace kartozweb::proxy {
namespace {

using testing::ThreadsOfThisProcess;

using namespace std::chrono_literals;
using testing::WsPeer;
using testing::WsScript;

testing::WsPeerOptions Tls() {
  testing::WsPeerOptions options;
  options.tls = true;
  return options;
}

// Reports every variable as unset, so proxy settings on the machine that runs the tests cannot
// divert a connection.
websocket::Environment NoProxy() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// For WaitForRecords: the peer has received `count` messages from us.
auto MessagesReceived(std::size_t count) {
  return [count](const std::vector<testing::WsRecord>& records) {
    return static_cast<std::size_t>(std::count_if(
               records.begin(), records.end(),
               [](const testing::WsRecord& r) { return r.event == "message"; })) == count;
  };
}

class ClientTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test and so ahead of the first TLS connection.
  static void SetUpTestSuite() { testing::TlsFiles::Trusted(); }

  std::unique_ptr<Client> Connect(const WsPeer& peer,
                                  std::chrono::nanoseconds limit = kReadTimeLimit) {
    Client::Options options;
    options.read_time_limit = limit;
    options.connection.environment = NoProxy();
    auto client = Client::NewClient(peer.Url("/channel"), "1.4.0", options);
    if (!client) ADD_FAILURE() << client.error().text;
    return client ? std::move(*client) : nullptr;
  }

  // The error the reader offers next (waits for it).
  static std::error_code NextError(Client& c) {
    return c.Errors().Receive().value_or(std::error_code());
  }

  // Starts anew for each test, so a test can check everything logged during its own run.
  logging::Capture log_;
};

TEST_F(ClientTest, AnnouncesVersionOnceAndDeliversEachKind) {
  WsScript script;
  script.Recv()
      .SendText(R"({"method":"STATE","params":{"state":"CONNECTED"}})")
      .SendText(R"({"method":"STATE","params":{"state":"CONNECTED"}})")
      .SendText(R"({"method":"VERSION","params":{"version":"page-2"}})")
      .SendText(
          R"({"id":18446744073709551615,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://sam/x"}})")
      .SendText(R"({"id":0,"method":"SAMSERVER_ENDPOINT","params":{}})")
      .Recv()
      .Close(1000);
  WsPeer peer(script, Tls());
  auto client = Connect(peer);
  ASSERT_TRUE(client);

  EXPECT_EQ(client->StateNotifications().Receive()->state, State::Connected);
  EXPECT_EQ(client->StateNotifications().Receive()->state, State::Connected);
  EXPECT_EQ(client->VersionNotifications().Receive()->version, "page-2");
  auto big = client->EndpointRequests().Receive();
  EXPECT_EQ(big->id, 18446744073709551615u);
  EXPECT_EQ(big->endpoint, "wss://sam/x");
  auto zero = client->EndpointRequests().Receive();
  EXPECT_EQ(zero->id, 0u);
  EXPECT_EQ(zero->endpoint, "");
  EXPECT_FALSE(client->RespondEndpoint(18446744073709551615u,
                                       EndpointResponse{"FAILURE", 1011, {}, false, {}}));
  EXPECT_TRUE(client->Closed().Receive().has_value());
  EXPECT_FALSE(client->Errors().TryReceive()) << "a clean close is no error";
  client->Destroy();

  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].data, R"({"id":null,"method":"VERSION","params":{"version":"1.4.0"}})");
  EXPECT_EQ(
      messages[1].data,
      R"({"id":18446744073709551615,"result":{"finish_status":"FAILURE","cause":1011,"cause_args":null,"retry_enabled":false,"result":null}})");
  EXPECT_TRUE(log_.Messages().empty()) << log_.Messages().front();
}

TEST_F(ClientTest, UncleanClosesReportAnErrorThenClosed) {
  struct Case {
    std::function<void(WsScript&)> end;
    std::string line;
  };
  // 1001 is sent by the peer. The other two codes never travel on the wire: 1005 means a close
  // frame without a code, 1006 a connection lost without a close frame.
  const Case cases[] = {
      {[](WsScript& s) { s.Close(1001, "going"); }, "proxy: unclean websocket close: 1001"},
      {[](WsScript& s) { s.CloseEmpty(); }, "proxy: unclean websocket close: 1005"},
      {[](WsScript& s) { s.Drop(); }, "proxy: unclean websocket close: 1006"},
  };
  for (const Case& c : cases) {
    // A capture for each case keeps the lines of earlier cases out of the exact comparison at the
    // end.
    logging::Capture log;
    WsScript script;
    script.Recv();
    c.end(script);
    WsPeer peer(script, Tls());
    auto client = Connect(peer);
    ASSERT_TRUE(client);
    // The error is taken before the closed signal is awaited, in the order the reader offers them.
    EXPECT_EQ(NextError(*client), Error::Websocket) << c.line;
    EXPECT_TRUE(client->Closed().Receive().has_value()) << c.line;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.line});
  }
}

TEST_F(ClientTest, ProtocolFaultsAreReportedAndReadingGoesOn) {
  struct Fault {
    std::string message;             // empty: a binary message
    std::vector<std::string> lines;  // what it logs; each entry is a prefix of its line
  };
  const std::string tried = "proxy: tried to decode: ";
  const std::vector<Fault> faults = {
      {"", {"proxy: unexpected websocket message type: 2"}},
      {R"({"method":"STATE","params":{"state":"READY"}})",
       {"proxy: received unexpected remote state: READY"}},
      {R"({"method":"state","params":{"state":"CONNECTED"}})", {"proxy: unexpected method: state"}},
      {R"({"method":"","params":{}})", {"proxy: unexpected method: "}},
      {R"({"id":0,"method":"STATE","params":{"state":"CONNECTED"}})",
       {"proxy: notification with an ID",
        tried + R"({ID:0 Method:STATE Params:{"state":"CONNECTED"}})"}},
      {R"({"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://x"}})",
       {"proxy: request without an ID", tried + "{ID:<nil> Method:SAMSERVER_ENDPOINT "}},
      {R"({"id":5,"method":"SAMSERVER_ENDPOINT"})",
       {"proxy: failed to decode params: unexpected end of JSON input",
        tried + "{ID:0 Endpoint:}"}},
      {R"({"id":-1,"method":"SAMSERVER_ENDPOINT","params":{}})",
       {"proxy: failed to decode request: ", tried + R"("{\"id\":-1,)"}},
      {R"({"id":"7","method":"SAMSERVER_ENDPOINT","params":{}})",
       {"proxy: failed to decode request: ", tried + R"("{\"id\":\"7\",)"}},
      {R"({"method":"STATE","params":{"state":"CONNECTED"}} x)",
       {"proxy: failed to decode request: ", tried + R"("{\"method\":\"STATE\")"}},
  };
  WsScript script;
  script.Recv();
  for (const Fault& f : faults) {
    if (f.message.empty()) {
      script.SendBinary("\x01\x02");
    } else {
      script.SendText(f.message);
    }
  }
  script.SendText(R"({"method":"STATE","params":{"state":"DISCONNECTED"}})").WaitClose();
  WsPeer peer(script, Tls());
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  for (const Fault& f : faults) EXPECT_EQ(NextError(*client), Error::Protocol) << f.message;
  EXPECT_EQ(client->StateNotifications().Receive()->state, State::Disconnected);

  // The reader logs a fault before handing over its error and may log the next one as soon
  // as that error is taken, so the lines are compared only once every fault has been read.
  std::vector<std::string> expected;
  for (const Fault& f : faults) expected.insert(expected.end(), f.lines.begin(), f.lines.end());
  auto lines = log_.Messages();
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i] << "\nexpected to start with\n"
                                                   << expected[i];
  }
}

TEST_F(ClientTest, MessageSizeLimitOverTls) {
  std::string prefix = R"({"method":"VERSION","params":{"version":")";
  std::string suffix = R"("}})";
  std::string exact =
      prefix + std::string(kIncomingMessageLimit - prefix.size() - suffix.size(), 'v') + suffix;
  ASSERT_EQ(exact.size(), 10240u);
  WsScript script;
  script.Recv().SendText(exact).SendSize(kIncomingMessageLimit + 1).WaitClose();
  WsPeer peer(script, Tls());
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->VersionNotifications().Receive()->version.size(),
            10240 - prefix.size() - suffix.size());
  EXPECT_EQ(NextError(*client), Error::Websocket);
  auto close = peer.WaitFor("close");
  ASSERT_TRUE(close) << peer.Log();
  EXPECT_EQ(close->code, 1009);
  client->Destroy();

  // Once its error is taken the reader reads again and that read fails too; the owner
  // ends the channel on the first error, so one more line at most may follow.
  auto lines = log_.Messages();
  ASSERT_TRUE(lines.size() == 1 || lines.size() == 2) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("message too big"), std::string::npos) << lines[0];
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("proxy: failed to read message: ")) << line;
  }
}

TEST_F(ClientTest, ReadLimitRunsOnlyWhileWaitingForAMessage) {
  WsScript script;
  script.Recv()
      .SendText(R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"a"}})")
      .SendText(R"({"id":2,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"b"}})")
      .Ping("keep")
      .WaitClose(30);
  WsPeer peer(script, Tls());
  // At 300 ms, the 1500 ms sleep below is five times the limit. If the limit also ran during a
  // hand-over, the channel would be closed before the second request was read.
  auto client = Connect(peer, 300ms);
  ASSERT_TRUE(client);
  // Far longer than the limit passes while the first request waits to be taken.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(client->EndpointRequests().Receive()->id, 1u);
  EXPECT_EQ(client->EndpointRequests().Receive()->id, 2u);
  // Then nothing but a ping arrives: the read limit passes and the channel is closed.
  EXPECT_TRUE(client->Closed().Receive().has_value());
  // A read timeout ends the channel without an error; the log line is its only other trace.
  EXPECT_FALSE(client->Errors().TryReceive());
  EXPECT_TRUE(log_.ContainsPrefix("proxy: read timeout: "));
  EXPECT_TRUE(peer.WaitFor("pong")) << "pings are answered while reading";
}

// Nobody takes the state, so the reader stays blocked handing it over and has not yet looked at
// the bogus message behind it.
TEST_F(ClientTest, DestroyReleasesAWaitingHandOverAndDropsLaterMessages) {
  WsScript script;
  script.Recv()
      .SendText(R"({"method":"STATE","params":{"state":"CONNECTED"}})")
      .SendText(R"({"method":"bogus"})")
      .WaitClose();
  WsPeer peer(script, Tls());
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  // The peer has the version announcement by now and goes on to send its two messages.
  ASSERT_TRUE(peer.WaitFor("message"));
  std::this_thread::sleep_for(200ms);  // let the reader reach its hand-over
  client->Destroy();                   // must not wait for a consumer that never comes
  // This line would show that the reader had gone on to the next message instead of stopping.
  EXPECT_FALSE(log_.ContainsPrefix("proxy: unexpected method"));
  auto closed = peer.WaitFor("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006) << "Destroy closes the connection without a close frame";
}

// Close while the reader waits for the relay: the relay sees everything written before,
// then a close with 1000; the reader ends without a word, and a later Destroy does nothing.
TEST_F(ClientTest, CloseEndsTheChannelNormallyWhileTheReaderWaits) {
  WsScript script;
  script.Recv().Recv().WaitClose();
  WsPeer peer(script, Tls());
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->NotifyState(
      StateNotification{State::ReaderDisconnected, Reason::ServiceUnavailable}));
  ASSERT_TRUE(peer.WaitForRecords(MessagesReceived(2), 10s)) << peer.Log();
  EXPECT_EQ(client->Close(1000), std::nullopt);
  client->Destroy();
  EXPECT_FALSE(client->Errors().TryReceive());
  EXPECT_FALSE(client->Closed().TryReceive());
  EXPECT_FALSE(log_.ContainsPrefix("proxy: "))
      << "the reader reports nothing of a close we asked for";

  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  auto close = peer.WaitFor("close");
  ASSERT_TRUE(close) << peer.Log();
  EXPECT_EQ(close->code, 1000);
  const auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(
      messages[1].data,
      R"({"id":null,"method":"STATE","params":{"state":"READER_DISCONNECTED","reason":"SERVICE_UNAVAILABLE"}})");
  EXPECT_TRUE(client->Close(1000)) << "a channel closes once";
}

// Reading takes no thread of its own: the connection's thread reads, offers what it read,
// and reads on only once the owner has taken it. Meanwhile the owner's writes go out.
TEST_F(ClientTest, ReadsOnTheConnectionsThreadAndNeverRunsAhead) {
  WsScript script;
  script.Recv()
      .SendText(R"({"method":"STATE","params":{"state":"CONNECTED"}})")
      .SendText(R"({"method":"VERSION","params":{"version":"page-2"}})")
      .Recv()
      .WaitClose();
  WsPeer peer(script, Tls());
  const std::size_t before = ThreadsOfThisProcess();
  auto client = Connect(peer);
  ASSERT_TRUE(client);
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1) << "the connection's thread and no other";
  while (client->StateNotifications().WaitingSenders() == 0) std::this_thread::yield();
  // The VERSION behind it is not read until the STATE is taken, yet a write goes out.
  EXPECT_FALSE(client->NotifyState(StateNotification{State::NoCard}));
  ASSERT_TRUE(peer.WaitForRecords(MessagesReceived(2), 10s)) << peer.Log();
  EXPECT_EQ(client->VersionNotifications().WaitingSenders(), 0u);
  EXPECT_EQ(client->StateNotifications().Receive()->state, State::Connected);
  EXPECT_EQ(client->VersionNotifications().Receive()->version, "page-2");
  client->Destroy();
  EXPECT_FALSE(client->Errors().TryReceive());
}

// A relay that refuses the helper's upgrade: the failure carries the HTTP status, which is
// what tells a page that stopped waiting (410) from any other refusal.
TEST_F(ClientTest, ARefusedUpgradeCarriesItsStatus) {
  for (int status : {410, 409}) {
    SCOPED_TRACE(status);
    WsPeer peer(WsScript(), Tls().RefuseStatus(status, "page request expired\n"));
    auto client = Client::NewClient(peer.Url("/channel"), "1.4.0",
                                    Client::Options{kReadTimeLimit, {{}, NoProxy()}});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, websocket::Error::ConnectFailed);
    EXPECT_EQ(client.error().http_status, static_cast<unsigned>(status)) << client.error().text;
  }
}

TEST_F(ClientTest, NewClientFailsWithoutStartingAnything) {
  for (std::string_view address : {"http://127.0.0.1:1/", "wss://127.0.0.1:1/"}) {
    auto client =
        Client::NewClient(address, "1.4.0", Client::Options{kReadTimeLimit, {{}, NoProxy()}});
    ASSERT_FALSE(client) << address;
    EXPECT_EQ(client.error().code, websocket::Error::ConnectFailed) << client.error().text;
  }
}

}  // namespace
}  // namespace kartozweb::proxy
