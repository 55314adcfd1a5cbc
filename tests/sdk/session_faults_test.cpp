// What a session does with messages it cannot use, with the ways a server can end it
// badly, and with what follows the close notification. The SAM server is ws_peer.py over
// TLS; the card is a virtual one in a private pcscd.
#include <gtest/gtest.h>

#include <functional>

#include "tests/sdk/session_support.hpp"

namespace kartozweb::sdk::testing {
namespace {

// Each line starts with its prefix, in order, and there are no others.
void ExpectLinesStartWith(const std::vector<std::string>& lines,
                          const std::vector<std::string>& prefixes) {
  ASSERT_EQ(lines.size(), prefixes.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(prefixes[i])) << lines[i] << "\ndoes not start with\n"
                                                   << prefixes[i];
  }
}

// Fills the gap with 'a' so that the result has exactly `total` bytes. `head` and `tail` together
// must not be longer than `total`, or the unsigned subtraction wraps. For the message with id 15,
// head has 27 bytes and tail 2, so the filler is the limit minus 29.
std::string Padded(const std::string& head, const std::string& tail, std::size_t total) {
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

// Messages the session answers (or ignores) and then goes on: the replies the server gets
// and the log lines, in order, over one session.
TEST_F(CardSessionTest, UnusableMessagesAreAnsweredAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(InsertCard());
  struct Fault {
    std::string send;  // empty: a binary message
    std::optional<std::string> reply;
    std::vector<std::string> log;  // prefixes
  };
  const std::string invalid = ErrorLine(2, "sdk: invalid message");
  const std::string largest =
      Padded(R"({"id":15,"action":5,"pad":")", R"("})", kIncomingMessageLimit);
  const std::vector<Fault> faults = {
      {"", invalid, {"sdk: unexpected websocket message type: 2"}},
      {"not json", invalid, {"sdk: failed to decode request: "}},
      {"[1,2]", invalid, {"sdk: failed to decode request: "}},
      {R"({"id":"7","action":5})", invalid, {"sdk: failed to decode request: "}},
      {R"({"id":8,"action":5,"retry_enabled":"yes"})",
       invalid,
       {"sdk: failed to decode request: "}},
      {R"({"id":9,"action":2})",
       ErrorLine(3, "Unknown request action 2"),
       {"sdk: unknown request action 2"}},
      {R"({"id":10,"action":3,"cause":0,"cause_args":[],"retry_enabled":true})",
       ErrorLine(3, "Unknown request action 3"),
       {"sdk: unknown request action 3"}},
      {R"({"action":1,"arguments":["AKQAAA=="]})",
       ErrorLine(3, "Unknown notification action 1"),
       {"sdk: unknown notification action 1"}},
      {R"({"id":11,"error":{"code":5,"message":"late","data":null}})",
       ErrorLine(3, "Unexpected response message"),
       {"sdk: unexpected response message", "sdk: response message: "}},
      {R"({"error":{"code":42,"message":"server side trouble","data":{"n":1}}})",
       std::nullopt,
       {"sdk: got an error from the server; ignoring", "sdk: error message: "}},
      {"{}", ErrorLine(2, "Unrecognized message format"), {}},
      {"null", ErrorLine(2, "Unrecognized message format"), {}},
      {R"({"id":13,"action":5} {"id":14,"action":5})", DeviceInfoLine(13, ReaderJson()), {}},
      {largest, DeviceInfoLine(15, ReaderJson()), {}},
  };
  WsScript script;
  std::vector<std::string> replies;
  std::vector<std::string> lines;
  for (const Fault& f : faults) {
    if (f.send.empty()) {
      script.SendBinary("\x01\x02");
    } else {
      script.SendText(f.send);
    }
    if (f.reply) {
      script.Recv();
      replies.push_back(*f.reply);
    }
    lines.insert(lines.end(), f.log.begin(), f.log.end());
  }
  script.SendText(R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false})").Close(1000);
  WsPeer peer(script, SamServer());

  Expected<Result> outcome = client_->DoSession(pcscd_.ReaderName(), peer.Url());

  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
  EXPECT_EQ(Fields(*outcome), Fields(Result{true, 0, {}, false, std::nullopt}));
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  EXPECT_EQ(Texts(peer.Messages()), replies);
  ExpectLinesStartWith(log_.Messages(), lines);
  EXPECT_TRUE(card_.Received().empty()) << ::testing::PrintToString(card_.Received());
}

// Each of these ends the session at once with an error and without a word to the server;
// the card is never reached.
TEST_F(CardSessionTest, FaultsThatEndTheSession) {
  ASSERT_NO_FATAL_FAILURE(InsertCard());
  struct Case {
    std::string name;
    std::function<void(WsScript&)> server;
    std::error_code error;
    std::vector<std::string> log;  // prefixes
    std::string ending;            // as the server saw it
    bool pinged;                   // the server pinged while the session waited
  };
  const Case cases[] = {
      {"APDU arguments not an array",
       [](WsScript& s) {
         s.SendText(R"({"id":1,"action":1,"arguments":{"0":"AKQAAA=="}})").WaitClose();
       },
       Error::InvalidMessage,
       {"sdk: APDU request arguments is not an array"},
       "closed 1006",
       false},
      {"bad base64 after a good APDU",
       [](WsScript& s) {
         s.SendText(R"({"id":1,"action":1,"arguments":["AKQAAA==","AA+/"]})").WaitClose();
       },
       Error::InvalidMessage,
       {"sdk: failed to decode base64 APDU: ", "sdk: tried to decode: AA+/"},
       "closed 1006",
       false},
      // The standard alphabet's "/" makes it undecodable; the PIN block it carries stays out
      // of the log all the same.
      {"PIN command in the wrong base64 alphabet",
       [](WsScript& s) {
         s.SendText(R"({"id":1,"action":1,"arguments":["ACAAgQgkEjRW/////w=="]})").WaitClose();
       },
       Error::InvalidMessage,
       {"sdk: failed to decode base64 APDU: ",
        "sdk: tried to decode: ACAAgQ<14 characters hidden>"},
       "closed 1006",
       false},
      {"close notification without retry_enabled",
       [](WsScript& s) { s.SendText(R"({"action":3,"cause":0,"cause_args":[]})").WaitClose(); },
       Error::InvalidMessage,
       {"sdk: close message missing required arguments"},
       "closed 1006",
       false},
      {"close notification with cause_args null",
       [](WsScript& s) {
         s.SendText(R"({"action":4,"cause":1,"cause_args":null,"retry_enabled":true})").WaitClose();
       },
       Error::InvalidMessage,
       {"sdk: close message missing required arguments"},
       "closed 1006",
       false},
      {"close frame instead of a close notification",
       [](WsScript& s) { s.Close(1000, "bye"); },
       Error::Disconnected,
       {"sdk: failed to read message: closed by the peer with status 1000: bye"},
       "close 1000",
       false},
      {"one byte over the limit",
       [](WsScript& s) { s.SendSize(kIncomingMessageLimit + 1).WaitClose(); },
       Error::Disconnected,
       {"sdk: failed to read message: message too big"},
       "close 1009",
       false},
      {"ten seconds without a message, a ping answered meanwhile",
       [](WsScript& s) { s.Ping("still there?").WaitClose(30); },
       Error::Disconnected,
       {"sdk: failed to read message: no message within 10s"},
       "closed 1006",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    WsScript script;
    c.server(script);
    WsPeer peer(script, SamServer());

    Expected<Result> outcome = client_->DoSession(pcscd_.ReaderName(), peer.Url());

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error) << outcome.error().message();
    ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
    EXPECT_TRUE(peer.Messages().empty()) << peer.Messages().front().data;
    EXPECT_EQ(Ending(peer), c.ending);
    ExpectLinesStartWith(log_.Messages(), c.log);
    EXPECT_TRUE(card_.Received().empty()) << ::testing::PrintToString(card_.Received());
    if (c.pinged) {
      EXPECT_TRUE(peer.WaitFor("pong", std::chrono::seconds(0))) << peer.Log();
    }
  }
}

// Whatever follows a complete close notification, the verdict stands as the server gave it.
TEST_F(CardSessionTest, TheVerdictStandsWhateverFollowsTheCloseNotification) {
  ASSERT_NO_FATAL_FAILURE(InsertCard());
  struct Case {
    std::string notification;
    Result result;
    std::function<void(WsScript&)> after;
    std::vector<std::string> log;  // prefixes
    std::string ending;            // as the server saw it; empty when it dropped the connection
  };
  const Case cases[] = {
      {R"({"action":4,"cause":5,"cause_args":[],"retry_enabled":true})",
       {false, 5, {}, true, std::nullopt},
       [](WsScript& s) { s.Close(1000); },
       {},
       "close 1000"},
      {R"({"action":3,"cause":0,"cause_args":[1],"retry_enabled":false,"result":null})",
       {true, 0, {"1"}, false, std::nullopt},
       [](WsScript& s) { s.Close(1001, "going away"); },
       {"sdk: unexpected websocket close code 1001: going away"},
       "close 1001"},
      {R"({"action":4,"cause":-3,"cause_args":["a",null],"retry_enabled":false,"result":{"why":[1,2]}})",
       {false, -3, {R"("a")", "null"}, false, R"({"why":[1,2]})"},
       [](WsScript& s) { s.SendText("bye").WaitClose(); },
       {"sdk: expected websocket close, got: 627965"},
       "closed 1006"},
      {R"({"action":3,"cause":1,"cause_args":[],"retry_enabled":true,"result":[]})",
       {true, 1, {}, true, "[]"},
       [](WsScript& s) { s.WaitClose(); },
       {"sdk: error reading websocket close: no message within 2s"},
       "closed 1006"},
      {R"({"action":3,"cause":2,"cause_args":[],"retry_enabled":true})",
       {true, 2, {}, true, std::nullopt},
       [](WsScript& s) { s.Drop(); },
       {"sdk: error reading websocket close: connection ended without a close frame"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notification);
    log_.Clear();
    WsScript script;
    script.SendText(c.notification);
    c.after(script);
    WsPeer peer(script, SamServer());

    Expected<Result> outcome = client_->DoSession(pcscd_.ReaderName(), peer.Url());

    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
    EXPECT_EQ(Fields(*outcome), Fields(c.result));
    ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
    EXPECT_TRUE(peer.Messages().empty()) << peer.Messages().front().data;
    if (!c.ending.empty()) {
      EXPECT_EQ(Ending(peer), c.ending);
    }
    ExpectLinesStartWith(log_.Messages(), c.log);
  }
}

}  // namespace
}  // namespace kartozweb::sdk::testing
