// Whole sessions: a SAM server played by ws_peer.py over TLS, a private pcscd and a
// scripted virtual card.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "pcsc/card.hpp"
#include "pcsc/context.hpp"
#include "tests/sdk/session_support.hpp"
#include "tests/support/proxies.hpp"

namespace kartozweb::sdk::testing {
namespace {

using kartozweb::testing::Microsocks;
using kartozweb::testing::Tinyproxy;
using kartozweb::testing::VirtualCard;

// Answers from a table of exact commands; anything else gets 6F 00, so a command that
// should not have reached the card shows in the responses too.
VirtualCard::Handler Table(std::map<Bytes, Bytes> answers) {
  // The map moves into the lambda, so the handler owns its answers and can be nested in another
  // handler, as the full-session test does. The lookup compares the whole command, so one
  // differing byte is a miss.
  return [answers = std::move(answers)](const Bytes& command) {
    auto it = answers.find(command);
    return it == answers.end() ? Bytes{0x6F, 0x00} : it->second;
  };
}

// Takes `a` by value and appends to that copy, so the caller's bytes stay as they were: a 16-byte
// record joined with 90 00 gives 18 bytes, and the same record can be joined again with another
// ending.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds a batch request. Only the first item goes in without a comma, and since its quotes
// already make `args` non-empty, even an empty command would be separated properly from the next.
// For example, id 6 with kRead gives {"id":6,"action":1,"arguments":["ALAAAAQ="]}.
std::string ApduRequest(std::int64_t id, const std::vector<Bytes>& commands) {
  std::string args;
  for (const Bytes& c : commands) args += (args.empty() ? "\"" : ",\"") + B64(c) + "\"";
  return R"({"id":)" + std::to_string(id) + R"(,"action":1,"arguments":[)" + args + "]}";
}

// Joins the items as ApduRequest does, but gives the program's side of the exchange: no "action",
// and a newline at the end. Tests compare the text exactly, so key order and spacing count as
// well.
std::string ApduResponseLine(std::int64_t id, const std::vector<Bytes>& responses) {
  std::string args;
  for (const Bytes& r : responses) args += (args.empty() ? "\"" : ",\"") + B64(r) + "\"";
  return R"({"id":)" + std::to_string(id) + R"(,"arguments":[)" + args + "]}\n";
}

const Bytes kSelect{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
// Chosen so that its base64url form needs both "-" and "_" and padding.
const Bytes kSelectAnswer{0xFB, 0xEF, 0xFF, 0x90, 0x00};
const Bytes kRead{0x00, 0xB0, 0x00, 0x00, 0x04};
const Bytes kReadAnswer{0x01, 0x02, 0x03, 0x04, 0x90, 0x00};

// Two batches and an empty one pass through a single session. The ids are the largest 64-bit
// integer, a small one and a negative one; the largest would change if it passed through a double.
TEST_F(CardSessionTest, FullSessionRelaysBatchesAndReturnsTheVerdictExactly) {
  // An ASSERT inside InsertCard only leaves that helper, so this wrapper is what stops the test
  // when the card does not appear.
  ASSERT_NO_FATAL_FAILURE(InsertCard());
  const Bytes read_record{0x00, 0xB2, 0x01, 0x0C, 0x00};
  const Bytes get_response{0x00, 0xC0, 0x00, 0x00, 0x00};
  Bytes record(16);
  // The bytes run from A0 to AF, all different, so a shifted, repeated or shortened record cannot
  // compare equal.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Control codes seen once the session's connection carries commands: a reset after
  // that point comes from the session's end.
  auto controls_when_connected = std::make_shared<std::atomic<long>>(-1);
  // The handler is kept by card_, a fixture member that outlives this body's locals. The counter
  // is therefore held through a shared pointer, where a reference to a local would be left
  // dangling.
  card_.SetHandler(
      [this, controls_when_connected,
       table = Table({{kSelect, kSelectAnswer},
                      {kRead, kReadAnswer},
                      {read_record, {0x61, 0x10}},
                      {get_response, Join(record, {0x90, 0x00})}})](const Bytes& command) {
        // The exchange succeeds only while the counter is still -1, so the first command stores
        // the count and later ones leave it alone. `unset` has to be set anew on each call,
        // because a failed exchange overwrites it with the stored value.
        long unset = -1;
        controls_when_connected->compare_exchange_strong(
            unset, static_cast<long>(card_.Controls().size()));
        return table(command);
      });
  // Neither number survives a conversion to a double, and "<&>" would show any added escaping. The
  // result matches only if its text is handed over untouched.
  const std::string result =
      R"({"big":98765432109876543210,"f":1.000000000000000000001,"nested":{"a":[1,{"b":null}],"s":"<&>"}})";
  // Each of the four requests is paired with one Recv. The verdict gets no reply, so the close
  // follows it directly.
  WsScript script;
  script.SendText(R"({"id":1,"action":5})")
      .Recv()
      .SendText(ApduRequest(9223372036854775807, {kSelect, kRead}))
      .Recv()
      .SendText(ApduRequest(3, {read_record}))
      .Recv()
      .SendText(R"({"id":-4,"action":1,"arguments":[]})")
      .Recv()
      .SendText(
          R"({"action":3,"cause":7,"cause_args":[123456789012345678901234567890,{"k":[1,2.50]},"x"],)"
          R"("retry_enabled":false,"result":)" +
          result + "}")
      .Close(1000);
  WsPeer peer(script, SamServer());

  Expected<Result> outcome = client_->DoSession(pcscd_.ReaderName(), peer.Url("/sam/1"));

  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
  // Each cause argument is kept as its JSON source text: the string keeps its quotes, 2.50 its
  // final zero, and the 30-digit number all its digits.
  EXPECT_EQ(Fields(*outcome),
            Fields(Result{true,
                          7,
                          {"123456789012345678901234567890", R"({"k":[1,2.50]})", R"("x")"},
                          false,
                          result}));
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  // The record's answer ends in 61 10, the status the card gave first, although get_response
  // itself ended in 90 00. The 10 is hexadecimal for the 16 bytes still to be fetched. An empty
  // batch is answered with an empty array.
  ASSERT_EQ(Texts(peer.Messages()),
            (std::vector<std::string>{
                DeviceInfoLine(1, ReaderJson()),
                ApduResponseLine(9223372036854775807, {kSelectAnswer, kReadAnswer}),
                ApduResponseLine(3, {Join(record, {0x61, 0x10})}),
                "{\"id\":-4,\"arguments\":[]}\n",
            }));
  // The expected lines above are built with the textform encoder, so an encoding error could
  // appear on both sides and go unnoticed. This literal does not depend on it: FB EF FF must
  // become "--__".
  EXPECT_EQ(peer.Messages()[1].data,
            "{\"id\":9223372036854775807,\"arguments\":[\"--__kAA=\",\"AQIDBJAA\"]}\n");
  // Four commands reach the card though the server sent three: get_response was added on this side
  // after the 61 10 answer.
  EXPECT_EQ(card_.Received(), (std::vector<Bytes>{kSelect, kRead, read_record, get_response}));
  EXPECT_EQ(Ending(peer), "close 1000");
  EXPECT_TRUE(log_.Messages().empty()) << ::testing::PrintToString(log_.Messages());

  auto connected = peer.WaitFor("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->path, "/sam/1");
  EXPECT_EQ(connected->subprotocol, "kartoz1.1");
  EXPECT_EQ(connected->Header("Sec-WebSocket-Protocol"), "kartoz1.1");
  // The message after << is evaluated only when the expectation fails, that is, when the header is
  // present, so the dereference there never meets an empty value.
  for (const char* absent : {"Origin", "Cookie", "Sec-WebSocket-Extensions"}) {
    EXPECT_FALSE(connected->Header(absent)) << absent << ": " << *connected->Header(absent);
  }

  // Ending the session resets the card and gives it up to other applications.
  ASSERT_GE(controls_when_connected->load(), 0);
  EXPECT_TRUE(card_.WaitForControl(2, static_cast<std::size_t>(controls_when_connected->load()),
                                   std::chrono::seconds(10)))
      << ::testing::PrintToString(card_.Controls());
  // client_ is still alive here, so a successful connection shows that the end of the session
  // released the card, not the client's destruction.
  auto other = pcsc::Context::Establish();
  ASSERT_TRUE(other);
  EXPECT_TRUE(pcsc::Card::Connect(*other, pcscd_.ReaderName()));
}

// Without a card connection the session still serves: device information as usual, every
// APDU batch refused with 102 under its own id, whatever its arguments.
TEST_F(CardSessionTest, WithoutACardBatchesAreRefusedAndTheSessionStillEnds) {
  struct Case {
    std::string reader;
    std::string reader_json;  // as the device record carries it
    std::string error;
  };
  // In turn: a real reader with no card in it, an empty name, and an unknown name with characters
  // the device record escapes. The log line checked below carries that last name unescaped.
  const Case cases[] = {
      {pcscd_.ReaderName(), ReaderJson(), "cardconn: smart card is unavailable"},
      {"", R"("")", "cardconn: smart card reader is unavailable"},
      {"No <Such> & Reader", R"("No \u003cSuch\u003e \u0026 Reader")",
       "cardconn: smart card reader is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    // The capture belongs to the fixture and would carry lines over from the previous case, while
    // the check at the end of the loop compares the complete list.
    log_.Clear();
    WsScript script;
    // The second request's arguments are not an array, yet it must get the same 102 as the
    // well-formed third. The verdict has no "result", which is why the outcome below holds
    // nullopt.
    script.SendText(R"({"id":1,"action":5})")
        .Recv()
        .SendText(R"({"id":2,"action":1,"arguments":"not even an array"})")
        .Recv()
        .SendText(ApduRequest(3, {kSelect}))
        .Recv()
        .SendText(R"({"action":4,"cause":5,"cause_args":[],"retry_enabled":true})")
        .Close(1000);
    WsPeer peer(script, SamServer());

    HeardOfTheCard observer;
    Expected<Result> outcome = client_->DoSession(c.reader, peer.Url(), &observer);

    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
    EXPECT_EQ(Fields(*outcome), Fields(Result{false, 5, {}, true, std::nullopt}));
    EXPECT_EQ(observer.heard, (std::vector<std::string>{"card", "card"}))
        << "the card never in use, and failing twice";
    ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
    EXPECT_EQ(Texts(peer.Messages()), (std::vector<std::string>{
                                          DeviceInfoLine(1, c.reader_json),
                                          ErrorLine(102, "Cannot connect to card", 2),
                                          ErrorLine(102, "Cannot connect to card", 3),
                                      }));
    // Both batches are refused and the observer hears of both, but the connection failure is
    // logged once for the session.
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"sdk: could not connect to card reader " +
                                                        c.reader + ": " + c.error});
  }
}

// The card goes away while answering the third command of four: the batch is answered
// with 103 alone and its fourth command never sent; the card is not reached again, and
// the PIN of the failed command stays out of the log.
TEST_F(CardSessionTest, ACardLostMidBatchFailsThatBatchAndTheNext) {
  ASSERT_NO_FATAL_FAILURE(InsertCard());
  // Five header bytes, then the eight data bytes that the fifth one counts. The log may show the
  // header, but must give only the number of the bytes after it.
  const Bytes verify{0x00, 0x20, 0x00, 0x81, 0x08, 0x24, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes fourth{0x00, 0xB0, 0x00, 0x10, 0x04};
  // The fourth command has a proper answer here, so its absence from Received() is due to the
  // session stopping, not to the card being unable to reply.
  card_.SetHandler(Table({{kSelect, kSelectAnswer}, {kRead, kReadAnswer}, {fourth, kReadAnswer}}));
  card_.DropAtApdu(3);
  WsScript script;
  script.SendText(ApduRequest(5, {kSelect, kRead, verify, fourth}))
      .Recv()
      .SendText(ApduRequest(6, {kRead}))
      .Recv()
      .SendText(R"({"action":4,"cause":9,"cause_args":["card"],"retry_enabled":true})")
      .Close(1000);
  WsPeer peer(script, SamServer());

  HeardOfTheCard observer;
  Expected<Result> outcome = client_->DoSession(pcscd_.ReaderName(), peer.Url(), &observer);

  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
  EXPECT_EQ(Fields(*outcome), Fields(Result{false, 9, {R"("card")"}, true, std::nullopt}));
  // "in use" is heard once, although two batches follow; each failed batch then adds its own
  // "card".
  EXPECT_EQ(observer.heard, (std::vector<std::string>{"in use", "card", "card"}));
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  auto messages = Texts(peer.Messages());
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
  // The answers to kSelect and kRead had already arrived, but they are dropped: the server gets
  // one error for the whole batch and no partial list.
  EXPECT_EQ(messages[0], ErrorLine(103, "cardconn: APDU transmission failed", 5));
  // Which of the two the service gives depends on whether it has seen the card leave yet.
  EXPECT_THAT(messages[1],
              ::testing::AnyOf(ErrorLine(103, "cardconn: smart card is unavailable", 6),
                               ErrorLine(103, "cardconn: APDU transmission failed", 6)));
  EXPECT_EQ(card_.Received(), (std::vector<Bytes>{kSelect, kRead, verify}));

  EXPECT_TRUE(log_.Contains("sdk: failed to transmit apdu: cardconn: APDU transmission failed"));
  EXPECT_TRUE(log_.Contains("sdk: tried to transmit: 0020008108<8 bytes hidden>"));
  // kRead succeeded in the first batch, so this line belongs to the second. It has no data after
  // its header, and nothing in it is hidden.
  EXPECT_TRUE(log_.Contains("sdk: tried to transmit: " + textform::Hex(kRead)));
  for (const std::string& line : log_.Messages())
    EXPECT_EQ(line.find("24123456"), std::string::npos) << line;
}

TEST_F(CardSessionTest, WholeSessionsThroughProxies) {
  ASSERT_NO_FATAL_FAILURE(InsertCard());
  card_.SetHandler(Table({{kRead, kReadAnswer}}));
  Tinyproxy tinyproxy;
  Microsocks microsocks;
  struct Case {
    std::string name;
    std::string proxy_url;
    std::function<std::string()> proxy_log;
    std::string tunnel;  // what the proxy logs for a tunnel to the server, before its port
  };
  // The logs are fetched through functions because they are read only after each session has run.
  // Both patterns contain the host name, so the proxy must have been given "localhost" and not an
  // address resolved beforehand.
  const Case cases[] = {
      {"http CONNECT", tinyproxy.Url(), [&] { return tinyproxy.Log(); }, "CONNECT localhost:"},
      {"socks5", microsocks.Url("socks5h"), [&] { return microsocks.Log(); },
       "connected to localhost:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsScript script;
    script.SendText(R"({"id":1,"action":5})")
        .Recv()
        .SendText(ApduRequest(2, {kRead}))
        .Recv()
        .SendText(R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false,"result":"ok"})")
        .Close(1000);
    WsPeer peer(script, SamServer());
    // The environment is fixed when a client is made, so each proxy needs its own client; the
    // fixture's client_ has no proxy variables.
    auto client = MakeClient(Env({{"HTTPS_PROXY", c.proxy_url}}));
    ASSERT_TRUE(client);

    Expected<Result> outcome = client->DoSession(pcscd_.ReaderName(), peer.Url());

    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
    EXPECT_EQ(Fields(*outcome), Fields(Result{true, 0, {}, false, R"("ok")"}));
    ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
    EXPECT_EQ(Texts(peer.Messages()),
              (std::vector<std::string>{DeviceInfoLine(1, ReaderJson()),
                                        ApduResponseLine(2, {kReadAnswer})}));
    std::string proxy_log = c.proxy_log();
    // The peer's port is added to the pattern, which ties the log entry to this server and not
    // just to some tunnel to localhost.
    EXPECT_NE(proxy_log.find(c.tunnel + std::to_string(peer.port())), std::string::npos)
        << proxy_log;
  }
}

}  // namespace
}  // namespace kartozweb::sdk::testing
