// The message builders the whole-program tests, storms and benchmarks share: each gives one
// JSON object with the keys and values the program reads, in the order it writes them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/messages.hpp"

namespace kartozweb::testing::wire {
namespace {

namespace json = boost::json;

// Parses `text` as exactly one JSON object; fails the test otherwise.
json::object Parse(const std::string& text) {
  // The error_code overload reports bad input through `ec` instead of throwing, so the failure
  // message can show the text. Text left over after the first value counts as an error too, which
  // is what makes this "exactly one".
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  EXPECT_FALSE(ec) << text << ": " << ec.message();
  EXPECT_TRUE(value.is_object()) << text;
  // A non-object yields an empty object so that the caller can carry on. A later at() on a missing
  // key then throws, which gtest reports as a failure of that test.
  return value.is_object() ? value.as_object() : json::object{};
}

// Boost.JSON iterates an object in the order its members were inserted, so the result follows the
// text. Comparing two such vectors checks the order of the keys as well as their presence.
std::vector<std::string> Keys(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

TEST(WireMessages, EachBuilderWritesOneObjectWithItsKeysInOrder) {
  using Keys_ = std::vector<std::string>;
  // Optional arguments decide which keys appear: ErrorReport(7, "no") has "error" alone, while a
  // third argument of 9 puts "id" in front of it. CloseSuccess gains "result" at the end when it
  // is given one.
  const struct {
    std::string text;
    Keys_ keys;
  } cases[] = {
      {RelayState("CONNECTED"), {"method", "params"}},
      {ProgramState("READY"), {"id", "method", "params"}},
      {Version(), {"id", "method", "params"}},
      {EndpointRequest(7, "wss://localhost:1/sam"), {"id", "method", "params"}},
      {SessionSuccess(3, R"({"a":[1,2]})"), {"id", "result"}},
      {SessionFailure(4, 1011, "SAM_UNREACHABLE"), {"id", "result"}},
      {DeviceInfoRequest(1), {"id", "action"}},
      {ApduBatch(2, {{0x00, 0xA4}, {0xFF}}), {"id", "action", "arguments"}},
      {ApduAnswers(2, {{0x90, 0x00}}), {"id", "arguments"}},
      {CloseSuccess(), {"action", "cause", "cause_args", "retry_enabled"}},
      {CloseSuccess(R"({"n":1})"), {"action", "cause", "cause_args", "retry_enabled", "result"}},
      {CloseFailure(5, R"(["a",1])", true), {"action", "cause", "cause_args", "retry_enabled"}},
      {ErrorReport(7, "no"), {"error"}},
      {ErrorReport(103, "failed", 9), {"id", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Keys(Parse(c.text)), c.keys);
  }
}

TEST(WireMessages, ValuesLandWhereTheProgramReadsThem) {
  json::object endpoint = Parse(EndpointRequest(7, "wss://localhost:1/sam"));
  EXPECT_EQ(endpoint.at("id"), 7);
  EXPECT_EQ(endpoint.at("method"), "SAMSERVER_ENDPOINT");
  EXPECT_EQ(endpoint.at("params").at("endpoint"), "wss://localhost:1/sam");

  json::object state = Parse(ProgramState("NO_CARD"));
  // at() throws on a missing key, so this asks for an "id" that is present and null.
  EXPECT_TRUE(state.at("id").is_null());
  EXPECT_EQ(state.at("params").at("state"), "NO_CARD");

  // Base64url without changes: "+/" become "-_".
  json::object batch = Parse(ApduBatch(2, {{0xFB, 0xFF}, {0x00, 0xA4, 0x04, 0x00}}));
  EXPECT_EQ(batch.at("action"), 1);
  // 0xFB 0xFF gives the six-bit groups 62, 63 and 60, written "-", "_" and "8", with one "="
  // filling the group of four.
  EXPECT_EQ(batch.at("arguments"), (json::array{"-_8=", "AKQEAA=="}));
  // No answers still give an array, an empty one, not null or a missing key.
  EXPECT_EQ(Parse(ApduAnswers(2, {})).at("arguments"), json::array{});

  json::object failure = Parse(SessionFailure(4, 1011, "SAM_UNREACHABLE")).at("result").as_object();
  EXPECT_EQ(failure.at("finish_status"), "FAILURE");
  EXPECT_EQ(failure.at("cause"), 1011);
  // A failure built without arguments has null here, where a success has an empty array.
  EXPECT_TRUE(failure.at("cause_args").is_null());
  EXPECT_EQ(failure.at("retry_enabled"), false);
  EXPECT_TRUE(failure.at("result").is_null());
  EXPECT_EQ(Keys(failure), (std::vector<std::string>{"finish_status", "cause", "cause_args",
                                                     "retry_enabled", "result", "reason"}));
  EXPECT_EQ(failure.at("reason"), "SAM_UNREACHABLE");

  json::object verdict = Parse(SessionVerdict(4, 7, "[1]", true)).at("result").as_object();
  // The third argument is JSON text that goes in unquoted: "[1]" arrives as an array holding the
  // number 1, not as a string.
  EXPECT_EQ(verdict.at("cause_args"), json::array{1});
  EXPECT_FALSE(verdict.contains("reason"));
  // Comparing whole objects ignores the order of the keys but fails on an extra one.
  EXPECT_EQ(Parse(ProgramState("READER_DISCONNECTED", "SERVICE_UNAVAILABLE")).at("params"),
            (json::object{{"state", "READER_DISCONNECTED"}, {"reason", "SERVICE_UNAVAILABLE"}}));

  json::object success = Parse(SessionSuccess(3, R"({"a":[1,2]})")).at("result").as_object();
  EXPECT_EQ(success.at("finish_status"), "SUCCESS");
  EXPECT_EQ(success.at("cause_args"), json::array{});
  EXPECT_EQ(success.at("result"), (json::object{{"a", json::array{1, 2}}}));

  json::object close = Parse(CloseFailure(5, R"(["a",1])", true));
  EXPECT_EQ(close.at("action"), 4);
  EXPECT_EQ(close.at("cause_args"), (json::array{"a", 1}));
  EXPECT_EQ(close.at("retry_enabled"), true);

  json::object error = Parse(ErrorReport(103, "cardconn: failed", 9));
  EXPECT_EQ(error.at("id"), 9);
  // "data" has to be there even though it is null: without it the two objects would differ in
  // size.
  EXPECT_EQ(error.at("error"),
            (json::object{{"code", 103}, {"message", "cardconn: failed"}, {"data", nullptr}}));
}

// The prefix a wait matches must not match a later request whose id starts with the same
// digit.
TEST(WireMessages, ResponsePrefixNamesOneRequest) {
  const std::string response_to_1 = ResponseTo(1);
  EXPECT_EQ(SessionFailure(1, 1011, "SAM_UNREACHABLE").rfind(response_to_1, 0), 0u);
  // "id" comes first, so a prefix that stopped at the digit 1 would also be found in the message
  // for request 10. It has to take in what follows the number.
  EXPECT_EQ(SessionFailure(10, 1011, "SAM_UNREACHABLE").find(response_to_1), std::string::npos);
}

}  // namespace
}  // namespace kartozweb::testing::wire
