// The session client over a stand-in smart-card service: failures to reach the server,
// what the log shows of commands that carry PINs, and the client's own context.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/pcsc/fake_api.hpp"
#include "tests/sdk/session_support.hpp"
#include "tests/support/raw_peer.hpp"

namespace kartozweb::sdk::testing {
namespace {

using pcsc::testing::FakeApi;
using Op = FakeApi::Op;

constexpr char kReader[] = "Fake Reader 00 00";

// Runs a real client against a fake card service with one reader that holds a card. Tests script
// the service through `api_` before or between sessions.
class FakeCardSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    api_.SetReaders({kReader});
    api_.SetCard(kReader, true);
    auto client = Client::NewClient(kVersion, kUniqueID, api_, Client::Options{Env()});
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // `client_` without checking it.
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  // Declared before `client_`, so it is destroyed after it: the client's destructor still cancels
  // and releases its context through this object.
  FakeApi api_;
  std::unique_ptr<Client> client_;
};

// Each case breaks the server at one stage of the opening (TCP, certificate, TLS, HTTP upgrade,
// subprotocol) and expects one error code and exactly one log line. In each of them the session
// must fail before it touches the card.
TEST_F(FakeCardSessionTest, ServerThatCannotBeUsed) {
  const auto& tls = kartozweb::testing::TlsFiles::Get();
  struct Case {
    std::string name;
    std::function<void(WsPeerOptions&)> server;  // none: nothing listens
    std::error_code error;
    std::string line;  // prefix; "*" stands for the endpoint
  };
  const Case cases[] = {
      {"refused", nullptr, Error::CouldNotConnect,
       "sdk: could not connect to endpoint *: connect to "},
      {"untrusted certificate",
       [&](WsPeerOptions& o) { o.Certificate(tls.untrusted_cert, tls.untrusted_key); },
       Error::SSLProblem, "sdk: could not connect to endpoint *: x509: "},
      {"certificate for another host",
       [&](WsPeerOptions& o) { o.Certificate(tls.wrong_host_cert, tls.wrong_host_key); },
       Error::SSLProblem, "sdk: could not connect to endpoint *: x509: "},
      {"expired certificate",
       [&](WsPeerOptions& o) { o.Certificate(tls.expired_cert, tls.expired_key); },
       Error::SSLProblem, "sdk: could not connect to endpoint *: x509: "},
      {"no TLS on a wss address", [](WsPeerOptions& o) { o.Plain(); }, Error::SSLProblem,
       "sdk: could not connect to endpoint *: tls: "},
      {"TLS alert from the server", [](WsPeerOptions& o) { o.TlsAlert(); }, Error::CouldNotConnect,
       "sdk: could not connect to endpoint *: server "},
      {"opening handshake refused", [](WsPeerOptions& o) { o.RefuseStatus(403); },
       Error::CouldNotConnect, "sdk: could not connect to endpoint *: server "},
      {"no subprotocol selected", [](WsPeerOptions& o) { o.subprotocols.clear(); },
       Error::UnsupportedProtocolVersion, "sdk: unsupported subprotocol: "},
      {"another subprotocol", [](WsPeerOptions& o) { o.ForceSubprotocol("kartoz1.0"); },
       Error::UnsupportedProtocolVersion, "sdk: unsupported subprotocol: kartoz1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture belongs to the fixture and would otherwise still hold the lines of the case
    // before, which breaks the count of one below.
    log_.Clear();
    WsScript script;
    // A receive step, so that a message the client sent after all would be recorded and fail the
    // check on the peer's messages at the end.
    script.Recv(5);
    std::optional<WsPeer> peer;
    // A free port with no peer on it. The "refused" case keeps this address; the others replace it
    // with their peer's.
    std::string endpoint =
        "wss://localhost:" + std::to_string(kartozweb::testing::FreeTcpPort()) + "/sam";
    if (c.server) {
      // Begins with the options that work in the other tests, and the case then changes one thing,
      // so the failure can be put down to that change.
      WsPeerOptions options = SamServer();
      c.server(options);
      peer.emplace(script, options);
      endpoint = "wss://localhost:" + std::to_string(peer->port()) + "/sam";
    }

    HeardOfTheCard observer;
    Expected<Result> outcome = client_->DoSession(kReader, endpoint, &observer);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(observer.heard, std::vector<std::string>{})
        << "no card in use before the server is usable";
    EXPECT_EQ(outcome.error(), c.error) << outcome.error().message();
    std::string line = c.line;
    if (auto star = line.find('*'); star != std::string::npos) line.replace(star, 1, endpoint);
    auto lines = log_.Messages();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(line)) << lines[0];
    // These lines are compared whole. With no subprotocol selected the line must end right after
    // the colon, and a prefix check would also accept a name there.
    if (c.error == Error::UnsupportedProtocolVersion) {
      EXPECT_EQ(lines[0], line);
    }
    EXPECT_EQ(api_.Calls(Op::Connect), 0) << "the card is reached only once the server is usable";
    if (peer) {
      EXPECT_TRUE(peer->Messages().empty());
    }
  }
}

// The observer hears of the card as the session takes it and each time it fails a batch,
// the service's failure told apart from the card's; an empty command is the server's
// fault and never the card's.
TEST_F(FakeCardSessionTest, TheObserverHearsWhatBecameOfTheCard) {
  // `transmit` is what the fake service returns for the command, and `heard` the full list of the
  // observer's notes in order. "in use" comes first in each case, since the card is taken before a
  // command is sent to it.
  const struct {
    std::string name;
    LONG transmit;
    std::vector<std::string> heard;
  } cases[] = {
      {"card answers", SCARD_S_SUCCESS, {"in use"}},
      {"card removed", static_cast<LONG>(SCARD_W_REMOVED_CARD), {"in use", "card"}},
      {"service gone", static_cast<LONG>(SCARD_E_NO_SERVICE), {"in use", "service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The response bytes are the same in each case; only the return code differs, so that code
    // alone decides between "card", "service" and no further note. The handler refers to the
    // loop's case and is replaced at the start of each round.
    api_.SetTransmitHandler([&c](const Bytes&, Bytes& response) {
      response = {0x90, 0x00};
      return c.transmit;
    });
    WsScript script;
    // Two batches: the first holds an empty command, the second a real one. Were the empty one
    // blamed on the card, the "card answers" case would hear more than "in use".
    script.SendText(R"({"id":1,"action":1,"arguments":[""]})")
        .Recv()
        .SendText(R"({"id":2,"action":1,"arguments":["AKQEAA=="]})")
        .Recv()
        .SendText(R"({"action":4,"cause":5,"cause_args":[],"retry_enabled":false})")
        .Close(1000);
    WsPeer peer(script, SamServer());
    HeardOfTheCard observer;
    Expected<Result> outcome = client_->DoSession(kReader, peer.Url(), &observer);
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
    EXPECT_EQ(observer.heard, c.heard);
    ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
    // The empty command is still answered with the ordinary transmission error under its own id,
    // although the observer hears nothing of it.
    EXPECT_EQ(Texts(peer.Messages()).at(0),
              ErrorLine(103, "cardconn: APDU transmission failed", 1));
  }
}

// A command that carries reference data keeps its header and Lc in the log; its data
// never appears. Anything else is logged in full.
TEST_F(FakeCardSessionTest, FailedCommandsCarryingPinsAreLoggedWithoutThem) {
  // The log shows a command when its transmission fails, so each one is made to fail here.
  api_.Always(Op::Transmit, SCARD_E_NOT_TRANSACTED);
  struct Case {
    Bytes command;
    std::string logged;
  };
  // The visible part is the four header bytes and Lc, ten hex digits; the count covers what
  // follows. The first command has 13 bytes, so 8 are hidden. The instructions with hidden data
  // are VERIFY (20, also with class 0C), CHANGE REFERENCE DATA (24) and RESET RETRY COUNTER (2C).
  // A VERIFY without data and a READ BINARY (B0) have nothing to hide and appear in full.
  const Case cases[] = {
      {{0x00, 0x20, 0x00, 0x81, 0x08, 0x24, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF},
       "0020008108<8 bytes hidden>"},
      {{0x0C, 0x20, 0x00, 0x81, 0x04, 0x31, 0x32, 0x33, 0x34}, "0c20008104<4 bytes hidden>"},
      {{0x00, 0x24, 0x00, 0x81, 0x08, 0x31, 0x32, 0x33, 0x34, 0x39, 0x38, 0x37, 0x36},
       "0024008108<8 bytes hidden>"},
      {{0x00, 0x2C, 0x00, 0x81, 0x08, 0x35, 0x35, 0x35, 0x35, 0x36, 0x36, 0x36, 0x36},
       "002c008108<8 bytes hidden>"},
      {{0x00, 0x20, 0x00, 0x81}, "00200081"},
      {{0x00, 0xB0, 0x00, 0x00, 0x04}, "00b0000004"},
  };
  WsScript script;
  std::vector<std::string> replies;
  std::int64_t id = 0;
  for (const Case& c : cases) {
    // One batch per command, with ids from 1. The id is raised while the request is built, so the
    // expected reply below already uses the same number.
    script
        .SendText(R"({"id":)" + std::to_string(++id) + R"(,"action":1,"arguments":[")" +
                  B64(c.command) + "\"]}")
        .Recv();
    replies.push_back(ErrorLine(103, "cardconn: APDU transmission failed", id));
  }
  script.SendText(R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false})").Close(1000);
  WsPeer peer(script, SamServer());

  Expected<Result> outcome = client_->DoSession(kReader, peer.Url());

  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  EXPECT_EQ(Texts(peer.Messages()), replies);
  // Two lines per command, in the order sent: the reason, then the command in its masked form. Six
  // commands give twelve lines.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    expected.push_back("sdk: failed to transmit apdu: cardconn: APDU transmission failed");
    expected.push_back("sdk: tried to transmit: " + c.logged);
  }
  EXPECT_EQ(log_.Messages(), expected);
  // Parts of the data of the first four commands, in the hex form the log uses. This check does
  // not depend on the expected lines above, so it still catches a leak if someone edits those.
  for (const char* secret : {"2412345", "31323334", "39383736", "35353535"}) {
    for (const std::string& line : log_.Messages())
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// Every line that shows a text from the server shows it without the PIN of a command it
// carries, in whatever form the command comes: the line and the rest of the text stay.
// A VERIFY is wiped from the session's memory as soon as it is transmitted: while the
// next command of the same batch goes to the card, the buffer the VERIFY was sent from
// (still the batch's) holds nothing but zeros.
TEST_F(FakeCardSessionTest, CommandsAreWipedOnceTransmitted) {
  const Bytes verify{0x00, 0x20, 0x00, 0x81, 0x08, 0x24, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes read{0x00, 0xB0, 0x00, 0x00, 0x02};
  // Points into the client's own send buffer and not to a copy, since the wipe can only be seen in
  // that memory.
  const BYTE* first = nullptr;
  DWORD first_length = 0;
  Bytes seen_at_second;
  // Data with the status word, so that no GET RESPONSE comes between the two.
  api_.SetTransmitHandler([](const Bytes&, Bytes& response) {
    response = {0x01, 0x90, 0x00};
    return SCARD_S_SUCCESS;
  });
  // Runs on each transmit call, numbered from 1. The first call notes where the VERIFY lies, and
  // the second reads that place again.
  api_.SetHook(Op::Transmit, [&](int call) {
    const auto last = api_.Last();
    if (call == 1) {
      first = last.send;
      first_length = last.send_length;
    } else if (call == 2 && first != nullptr) {
      // Copied during the second call, while the batch still owns the buffer. Once the session has
      // returned, the pointer may no longer be valid.
      seen_at_second.assign(first, first + first_length);
    }
  });
  WsScript script;
  script
      .SendText(R"({"id":1,"action":1,"arguments":[")" + B64(verify) + "\",\"" + B64(read) + "\"]}")
      .Recv()
      .SendText(R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false})")
      .Close(1000);
  WsPeer peer(script, SamServer());

  Expected<Result> outcome = client_->DoSession(kReader, peer.Url());

  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  // Shows that there were exactly two transmissions, so the second call seen by the hook was the
  // READ BINARY and no other command came between.
  ASSERT_EQ(api_.Transmitted(), (std::vector<Bytes>{verify, read}));
  // Thirteen zeros, the full length of the VERIFY. Had the hook not reached its second call, the
  // vector would be empty and the comparison would fail.
  EXPECT_EQ(seen_at_second, Bytes(verify.size(), 0));
}

// Sends the same commands to the log by different ways: error reports, responses, decoder errors,
// data after the close notification and close reasons. Each case must produce its lines, and none
// of the secrets may appear in any line.
TEST_F(FakeCardSessionTest, ServerTextsReachTheLogWithoutThePinsTheyCarry) {
  // VERIFY with the PIN "123456" padded with FF; extended length; CHANGE REFERENCE DATA.
  const std::string url = "ACAAgQgxMjM0NTb__w==", std_padded = "ACAAgQgxMjM0NTb//w==",
                    bare = "ACAAgQgxMjM0NTb//w";
  // Both letter cases, because the masking has to recognise hex however the server writes it.
  const std::string hex = "0020008108313233343536ffff", hex_upper = "0020008108313233343536FFFF";
  const std::string extended = "ACAAgQAACDEyMzQ1Nv__", change = "jCQAARAxMjM0NTb//zk4NzY1NP//";
  const std::string all = url + " " + std_padded + " " + bare + " " + hex + " " + hex_upper + " " +
                          extended + " " + change;
  const std::string close = R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false})";
  struct Case {
    std::string name;
    std::function<void(WsScript&)> server;
    // The hidden counts are in characters of the text as it came. The padded base64 form has 20
    // characters, 6 stay and 14 are hidden; without padding 12 are hidden; of the 26 hex digits 10
    // stay and 16 are hidden.
    std::vector<std::string> lines;  // prefixes of lines that must be there
  };
  const Case cases[] = {
      {"error report",
       [&](WsScript& s) {
         s.SendText(R"({"error":{"code":7,"message":"VERIFY )" + all + R"( failed","data":[")" +
                    hex + R"("]}})")
             .SendText(close);
       },
       {"sdk: got an error from the server; ignoring",
        "sdk: error message: {\"error\":{\"code\":7,\"message\":\"VERIFY ACAAgQ<"}},
      {"response",
       [&](WsScript& s) {
         s.SendText(R"({"id":4,"arguments":[")" + url + R"(",")" + extended + R"(",")" + change +
                    "\"]}")
             .Recv()
             .SendText(close);
       },
       {"sdk: unexpected response message",
        "sdk: response message: {\"id\":4,\"arguments\":[\"ACAAgQ<"}},
      {"malformed message echoed by the decoder",
       [&](WsScript& s) { s.SendText(R"({"id":")" + std_padded + "\"}").Recv().SendText(close); },
       {"sdk: failed to decode request: field \"id\": cannot read string \"ACAAgQ<14 characters "
        "hidden>\" as a 64-bit integer"}},
      {"malformed message with hex echoed by the decoder",
       [&](WsScript& s) {
         s.SendText(R"({"action":")" + hex_upper + "\"}").Recv().SendText(close);
       },
       {"sdk: failed to decode request: field \"action\": cannot read string \"0020008108<16 "
        "characters hidden>\" as a 64-bit "
        "integer"}},
      {"text message after the close notification",
       [&](WsScript& s) {
         // An unexpected message is logged as hex, and the expected line is the hex of the text
         // already masked. Masking must therefore come before the conversion, as the PIN could not
         // be found by its text form afterwards.
         s.SendText(close).SendText(R"({"id":9,"arguments":[")" + bare + "\"]}");
       },
       {"sdk: expected websocket close, got: " +
        textform::Hex(std::string(R"({"id":9,"arguments":["ACAAgQ<12 characters hidden>"]})"))}},
      {"binary command after the close notification",
       [&](WsScript& s) {
         // The length is given because the data holds zero bytes, which would end a C string
         // early: 5 bytes of header and Lc plus 8 of data make 13. The literal is split after \x08
         // because a hex escape would otherwise take in the digits that follow.
         s.SendText(close).SendBinary(
             std::string("\x00\x20\x00\x81\x08"
                         "123456\xff\xff",
                         13));
       },
       {"sdk: expected websocket close, got: 0020008108<8 bytes hidden>"}},
      {"close reason after the close notification",
       [&](WsScript& s) { s.SendText(close).Close(4000, "PIN " + url + " refused"); },
       {"sdk: unexpected websocket close code 4000: PIN ACAAgQ<14 characters hidden> refused"}},
      {"close reason mid-session",
       [&](WsScript& s) { s.Close(4000, "PIN " + hex + " refused"); },
       {"sdk: failed to read message: closed by the peer with status 4000: PIN 0020008108<16 "
        "characters hidden> refused"}},
  };
  // What must stay hidden is the part after the visible start, 6 characters in base64 and 10 in
  // hex. The PIN is also listed alone, as text and as hex, and the last two entries are base64
  // tails turned into hex, as a message logged in hex without masking would show them.
  const std::vector<std::string> secrets = {url.substr(6),
                                            std_padded.substr(6),
                                            bare.substr(6),
                                            hex.substr(10),
                                            hex_upper.substr(10),
                                            extended.substr(6),
                                            change.substr(6),
                                            "313233343536",
                                            "123456",
                                            textform::Hex(url.substr(6)),
                                            textform::Hex(bare.substr(6))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    WsScript script;
    c.server(script);
    WsPeer peer(script, SamServer());

    (void)client_->DoSession(kReader, peer.Url());
    (void)peer.WaitExit();

    // How the session and the peer ended is ignored on purpose; this test judges only the log.
    const std::vector<std::string> lines = log_.Messages();
    // Without this check an empty log would pass the search for secrets below.
    for (const std::string& prefix : c.lines) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.starts_with(prefix); }))
          << prefix << "\nin " << ::testing::PrintToString(lines);
    }
    for (const std::string& line : lines) {
      for (const std::string& secret : secrets)
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
}

// A server that closes mid-session, or ignores our 1009, and then holds TCP without a
// word: the session ends at once with the close limit, not with the ten-second read limit
// (the peer holds for eight seconds and notes whether our socket was closed before that).
TEST_F(FakeCardSessionTest, ServerThatHoldsTcpAfterACloseCannotHoldTheSession) {
  using kartozweb::testing::RawPeer;
  using kartozweb::testing::RawPeerOptions;
  using kartozweb::testing::RawScript;
  struct Case {
    std::string name;
    RawScript script;
    std::string line;
    int our_close;
  };
  // In the first case the server closes and the session answers with the same 1001. In the second
  // the frame header announces one byte over the limit, 15361, and no payload follows, so the
  // session must decide from the announced length alone and close with its own 1009.
  const Case cases[] = {
      {"close frame mid-session", RawScript().Handshake().Close(1001).Hold(8),
       "sdk: failed to read message: closed by the peer with status 1001", 1001},
      {"our 1009 ignored",
       RawScript().Handshake().SendHeaderOnly(kIncomingMessageLimit + 1).Hold(8),
       "sdk: failed to read message: message too big: more than 15360 bytes", 1009},
  };
  // Both cases run over plain TCP and over TLS, four runs in all, since closing a TLS connection
  // takes steps of its own that could also wait for the peer.
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " over wss" : " over ws"));
      log_.Clear();
      RawPeerOptions options = RawPeerOptions().Subprotocols({std::string(kSubprotocol)});
      if (tls) options.Tls();
      RawPeer peer(c.script, options);

      Expected<Result> outcome = client_->DoSession(kReader, peer.Url("/sam"));

      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), Error::Disconnected) << outcome.error().message();
      EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.line});
      auto close = peer.WaitFor("close");
      ASSERT_TRUE(close) << peer.Log();
      EXPECT_EQ(close->code, c.our_close);
      EXPECT_TRUE(peer.WaitFor("gone")) << peer.Log();
      // A zero wait only looks at what the peer has noted so far. By now it has noted "gone", so a
      // "held" note would mean that it sat out its eight seconds first.
      EXPECT_FALSE(peer.WaitFor("held", std::chrono::milliseconds(0)))
          << "the session waited for the peer";
    }
  }
}

// A server that accepts TCP and never answers: the session fails once the opening limit
// is over, as a connection failure (1011), or as a TLS one (1012) when TLS was waiting.
TEST_F(FakeCardSessionTest, ServerThatNeverAnswersTheOpeningEndsTheSession) {
  kartozweb::testing::SilentListener silent;
  // A client of its own with a one-second opening limit, so that the test does not wait for the
  // default. It shares the fixture's fake service, which lets the final check cover its card calls
  // too.
  Client::Options options{Env()};
  options.limits.open = std::chrono::seconds(1);
  auto client = Client::NewClient(kVersion, kUniqueID, api_, options);
  ASSERT_TRUE(client) << client.error().message();
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string endpoint;
    std::error_code error;
    std::string step;
  };
  // The same silent listener serves both cases; the scheme alone decides which handshake is left
  // waiting, and with it the error code and the step named in the log.
  const Case cases[] = {
      {"ws://" + at + "/sam", Error::CouldNotConnect, "WebSocket handshake with " + at},
      {"wss://" + at + "/sam", Error::SSLProblem, "tls: handshake with " + at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    log_.Clear();
    Expected<Result> outcome = (*client)->DoSession(kReader, c.endpoint);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error) << outcome.error().message();
    EXPECT_EQ(log_.Messages(),
              std::vector<std::string>{"sdk: could not connect to endpoint " + c.endpoint + ": " +
                                       c.step +
                                       " did not finish within 1s (the limit for opening the "
                                       "connection)"});
  }
  // Counted over both cases: a session that never got past the opening must not have connected to
  // the card.
  EXPECT_EQ(api_.Calls(Op::Connect), 0);
}

// Release must not depend on Cancel: both calls are made to fail, and each must still happen once
// and leave its own line, with Cancel's first.
TEST(ClientLifetime, DestroyReleasesEvenWhenCancelFailsAndLogsBoth) {
  // The log and the service are declared before the client, so they outlive it and its destructor
  // can still use them.
  logging::Capture log;
  FakeApi api;
  auto client = Client::NewClient(kVersion, kUniqueID, api, Client::Options{Env()});
  ASSERT_TRUE(client);
  api.Script(Op::Cancel, {SCARD_E_INVALID_HANDLE});
  api.Script(Op::Release, {SCARD_E_NO_SERVICE});

  (*client)->Destroy();

  EXPECT_EQ(api.Calls(Op::Cancel), 1);
  EXPECT_EQ(api.Calls(Op::Release), 1);
  EXPECT_EQ(
      log.Messages(),
      (std::vector<std::string>{
          "sdk: failed to cancel context: SCardCancel: Invalid handle.; ignoring",
          "sdk: failed to release context: SCardReleaseContext: Service not available.; ignoring",
      }));
  // The context is gone for good: neither a second Destroy nor the destructor touch it.
  (*client)->Destroy();
  // The arrow reaches the unique_ptr inside the Expected, so this runs the client's destructor,
  // unlike the Destroy call above, which goes to the client itself.
  client->reset();
  EXPECT_EQ(api.Calls(Op::Cancel), 1);
  EXPECT_EQ(api.Calls(Op::Release), 1);
  EXPECT_EQ(log.Messages().size(), 2u);
}

TEST(ClientLifetime, CleanDestroyLogsNothingAndNewClientGivesTheServiceFailure) {
  logging::Capture log;
  FakeApi api;
  {
    // The inner scope ends the client through its destructor alone, without a call to Destroy; the
    // counts after it show that this cancels and releases the context once.
    auto client = Client::NewClient(kVersion, kUniqueID, api, Client::Options{Env()});
    ASSERT_TRUE(client);
  }
  EXPECT_EQ(api.Calls(Op::Cancel), 1);
  EXPECT_EQ(api.Calls(Op::Release), 1);
  // gtest evaluates the streamed text only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(log.Messages().empty()) << log.Messages().front();

  // Scripted only now, so that the first client above could still be created.
  api.Script(Op::Establish, {SCARD_E_NO_SERVICE});
  auto failed = Client::NewClient(kVersion, kUniqueID, api, Client::Options{Env()});
  ASSERT_FALSE(failed);
  // The caller gets the service's own code, not one of the session errors, and can tell a missing
  // service from a failed connection.
  EXPECT_EQ(failed.error(), pcsc::Code::NoService);
}

}  // namespace
}  // namespace kartozweb::sdk::testing
