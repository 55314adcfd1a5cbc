/*
 * Checks how page channel messages are read and written, with no socket involved. Decoding takes
 * two stages: decodeRawRequest splits the text into id, method and raw params, then decodeRequest
 * or decodeNotification reads the params into a typed target and applies its own rule about the
 * id. Faults come back as Error::Protocol while their reasons go to the log, so a logging::Capture
 * has to exist before the call whose lines are read. Encoding mirrors this: EncodeParams makes the
 * params text and EncodeNotification wraps it.
 */
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "proxy/protocol.hpp"

namespace kartozweb::proxy {
namespace {

// Params are not needed at this stage, the case of keys is ignored and unknown keys are skipped.
// An id must be plain digits that fit 64 bits: 18446744073709551615 passes, one more fails, and
// 1e3 fails although its value is whole.
TEST(DecodeRawRequest, EnvelopeRules) {
  struct Case {
    std::string_view message;
    bool ok;
    // Holds nullopt for a missing id and for null alike, while 0 is a real id.
    std::optional<std::uint64_t> id;
    std::string_view method;
  };
  // Among copies of a key the last wins, whatever their case: id 1 then 2 gives 2, Method x then
  // method STATE gives STATE.
  const Case cases[] = {
      {R"({"method":"STATE","params":{"state":"CONNECTED"}})", true, std::nullopt, "STATE"},
      {R"({"id":null,"method":"STATE","params":{}})", true, std::nullopt, "STATE"},
      {R"({"id":0,"method":"STATE"})", true, 0, "STATE"},
      {R"({"ID":18446744073709551615,"METHOD":"x","extra":[1,{}]})", true, 18446744073709551615u,
       "x"},
      {R"({"id":-1,"method":"x"})", false, {}, ""},
      {R"({"id":1.5,"method":"x"})", false, {}, ""},
      {R"({"id":1e3,"method":"x"})", false, {}, ""},
      {R"({"id":"7","method":"x"})", false, {}, ""},
      {R"({"id":true,"method":"x"})", false, {}, ""},
      {R"({"id":18446744073709551616,"method":"x"})", false, {}, ""},
      {R"({"method":5})", false, {}, ""},
      // Every copy of a duplicated key must hold its type, not only the last one.
      {R"({"id":1,"METHOD":{"a":1},"method":"STATE"})", false, {}, ""},
      {R"({"ID":"7","id":7,"method":"STATE"})", false, {}, ""},
      {R"({"id":1,"id":2,"Method":"x","method":"STATE"})", true, 2, "STATE"},
      {R"({"method":"x"} trailing)", false, {}, ""},
      {R"({"method":"x"}{})", false, {}, ""},
      {R"([{"method":"x"}])", false, {}, ""},
      {R"("STATE")", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const Case& c : cases) {
    logging::Capture log;
    auto request = decodeRawRequest(c.message);
    ASSERT_EQ(request.has_value(), c.ok) << c.message;
    if (c.ok) {
      EXPECT_EQ(request->id, c.id) << c.message;
      EXPECT_EQ(request->method, c.method) << c.message;
      EXPECT_TRUE(log.Messages().empty());
    } else {
      EXPECT_EQ(request.error(), Error::Protocol);
      auto lines = log.Messages();
      // The reason is logged first, then the quoted message. The size is asserted because both
      // lines are indexed next.
      ASSERT_EQ(lines.size(), 2u) << c.message;
      EXPECT_TRUE(lines[0].starts_with("proxy: failed to decode request: ")) << lines[0];
      EXPECT_TRUE(lines[1].starts_with("proxy: tried to decode: \"")) << lines[1];
    }
  }
}

// The first message lacks both params and id, yet the log complains of the params alone, which
// fixes the order of the two checks.
TEST(DecodeRequest, ParamsComeBeforeTheIdentifier) {
  logging::Capture log;
  auto no_params = decodeRawRequest(R"({"method":"SAMSERVER_ENDPOINT"})");
  ASSERT_TRUE(no_params);
  EndpointRequest target;
  auto id = decodeRequest(target, *no_params);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), Error::Protocol);
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "proxy: failed to decode params: unexpected end of JSON input");
  // The dump shows the target, not the message, so the id reads 0 although none was sent.
  EXPECT_EQ(lines[1], "proxy: tried to decode: {ID:0 Endpoint:}");

  log.Clear();
  for (std::string_view text :
       {R"({"id":null,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://a"}})",
        R"({"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://a"}})"}) {
    auto request = decodeRawRequest(text);
    ASSERT_TRUE(request);
    EXPECT_EQ(decodeRequest(target, *request).error(), Error::Protocol);
  }
  EXPECT_EQ(log.Messages()[0], "proxy: request without an ID");

  auto good = decodeRawRequest(
      R"({"id":3,"method":"SAMSERVER_ENDPOINT","params":{"Endpoint":"wss://a/b","x":1}})");
  EndpointRequest endpoint;
  auto good_id = decodeRequest(endpoint, *good);
  ASSERT_TRUE(good_id);
  EXPECT_EQ(*good_id, 3u);
  EXPECT_EQ(endpoint.endpoint, "wss://a/b");
}

TEST(DecodeNotification, IdentifierZeroIsAnIdentifierAndParamsTypesAreChecked) {
  logging::Capture log;
  ReceivedState state;
  auto with_zero = decodeRawRequest(R"({"id":0,"method":"STATE","params":{"state":"CONNECTED"}})");
  EXPECT_EQ(decodeNotification(state, *with_zero), Error::Protocol);
  EXPECT_TRUE(log.Contains("proxy: notification with an ID"));

  // Null params are accepted and leave the text empty, so the fault surfaces a step later, when
  // ParseState finds no state in it.
  auto null_params = decodeRawRequest(R"({"method":"STATE","params":null})");
  ReceivedState empty;
  EXPECT_FALSE(decodeNotification(empty, *null_params));
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(ParseState(empty.text), std::nullopt);

  for (std::string_view bad :
       {R"({"method":"STATE","params":{"state":5}})", R"({"method":"STATE","params":[1]})",
        R"({"method":"STATE","params":"x"})"}) {
    ReceivedState s;
    EXPECT_EQ(decodeNotification(s, *decodeRawRequest(bad)), Error::Protocol) << bad;
  }
}

TEST(States, WireTextsParseBackAndOnlyTwoAreRemote) {
  const struct {
    State state;
    std::string_view text;
    bool remote;
  } states[] = {
      {State::Connected, "CONNECTED", true},
      {State::Disconnected, "DISCONNECTED", true},
      {State::ReaderDisconnected, "READER_DISCONNECTED", false},
      {State::NoCard, "NO_CARD", false},
      {State::Ready, "READY", false},
  };
  for (const auto& c : states) {
    EXPECT_EQ(WireText(c.state), c.text);
    EXPECT_EQ(ParseState(c.text), c.state) << c.text;
    EXPECT_EQ(isRemote(c.state), c.remote) << c.text;
  }
  // State texts must match exactly, unlike JSON keys, whose case is ignored.
  for (std::string_view other : {"connected", "", "READY ", "NO CARD"})
    EXPECT_EQ(ParseState(other), std::nullopt) << other;
}

TEST(Encode, ExactWireBytes) {
  EXPECT_EQ(EncodeNotification(kMethodState, EncodeParams(StateNotification{State::Ready})),
            R"({"id":null,"method":"STATE","params":{"state":"READY"}})");
  EXPECT_EQ(EncodeNotification(kMethodVersion, EncodeParams(VersionNotification{"1.4.0"})),
            R"({"id":null,"method":"VERSION","params":{"version":"1.4.0"}})");
  // Absent cause_args and result are written as null, not left out; an absent reason, by contrast,
  // adds no key.
  EndpointResponse failure{"FAILURE", 1011, std::nullopt, false, std::nullopt};
  EXPECT_EQ(
      EncodeResponse(7, failure),
      R"({"id":7,"result":{"finish_status":"FAILURE","cause":1011,"cause_args":null,"retry_enabled":false,"result":null}})");
  // The result is JSON text that goes in as JSON, not as a string: spaces outside strings vanish,
  // all 30 digits survive, which a double could not hold, and <, > and & are escaped. An empty
  // cause_args list gives [], not null.
  EndpointResponse success{
      "SUCCESS", 0, std::vector<std::string>{}, true,
      std::string(R"({ "big" : 123456789012345678901234567890, "s":"<a&b>" })")};
  EXPECT_EQ(
      EncodeResponse(18446744073709551615u, success),
      R"({"id":18446744073709551615,"result":{"finish_status":"SUCCESS","cause":0,"cause_args":[],"retry_enabled":true,"result":{"big":123456789012345678901234567890,"s":"\u003ca\u0026b\u003e"}}})");
  // Each argument is JSON text too: 1.50 keeps its trailing zero, "x" brings its own quotes, and [
  // 1 ] shrinks to [1].
  EndpointResponse args{"FAILURE", 5, std::vector<std::string>{"1.50", R"("x")", "[ 1 ]"}, false,
                        std::nullopt};
  EXPECT_EQ(
      EncodeResponse(1, args),
      R"({"id":1,"result":{"finish_status":"FAILURE","cause":5,"cause_args":[1.50,"x",[1]],"retry_enabled":false,"result":null}})");
  EXPECT_EQ(EncodeParams(VersionNotification{"<&>"}), R"({"version":"\u003c\u0026\u003e"})");
}

// Every reason has its own wire text, written after every key an older page reads: last in
// the session answer, after "state" in a state.
TEST(Encode, ReasonsComeLastAndOnlyWhenThere) {
  const struct {
    Reason reason;
    std::string_view text;
  } reasons[] = {
      {Reason::EndpointNotAllowed, "ENDPOINT_NOT_ALLOWED"},
      {Reason::SamUnreachable, "SAM_UNREACHABLE"},
      {Reason::SamTls, "SAM_TLS"},
      {Reason::SamGone, "SAM_GONE"},
      {Reason::SamSubprotocol, "SAM_SUBPROTOCOL"},
      {Reason::SamProtocol, "SAM_PROTOCOL"},
      {Reason::CardUnavailable, "CARD_UNAVAILABLE"},
      {Reason::ServiceUnavailable, "SERVICE_UNAVAILABLE"},
  };
  for (const auto& c : reasons) {
    SCOPED_TRACE(c.text);
    EndpointResponse failure{"FAILURE", 1011, std::nullopt, false, std::nullopt, c.reason};
    EXPECT_EQ(
        EncodeResponse(7, failure),
        R"({"id":7,"result":{"finish_status":"FAILURE","cause":1011,"cause_args":null,"retry_enabled":false,)"
        R"("result":null,"reason":")" +
            std::string(c.text) + R"("}})");
  }
  EndpointResponse verdict{"FAILURE",
                           7,
                           std::vector<std::string>{"1"},
                           true,
                           std::string("{}"),
                           Reason::CardUnavailable};
  EXPECT_EQ(
      EncodeResponse(2, verdict),
      R"({"id":2,"result":{"finish_status":"FAILURE","cause":7,"cause_args":[1],"retry_enabled":true,"result":{},)"
      R"("reason":"CARD_UNAVAILABLE"}})");
  EXPECT_EQ(
      EncodeNotification(kMethodState, EncodeParams(StateNotification{State::ReaderDisconnected,
                                                                      Reason::ServiceUnavailable})),
      R"({"id":null,"method":"STATE","params":{"state":"READER_DISCONNECTED","reason":"SERVICE_UNAVAILABLE"}})");
  // What the page sends back in a state is read as before: the state, nothing else.
  RawRequest echo{std::nullopt, "STATE",
                  EncodeParams(StateNotification{State::ReaderDisconnected, Reason::SamGone})};
  // The echoed params carry a reason key as well; it is skipped like any unknown key and must not
  // make the decode fail.
  ReceivedState back;
  ASSERT_FALSE(decodeNotification(back, echo));
  EXPECT_EQ(back.text, "READER_DISCONNECTED");
}

}  // namespace
}  // namespace kartozweb::proxy
