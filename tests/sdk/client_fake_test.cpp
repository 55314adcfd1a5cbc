// The session client over a stand-in smart-card service: failures to reach the server,
// what the log shows of commands that carry PINs, and the client's own context.
#include <gtest/gtest.h>

#include <functional>

#include "tests/pcsc/fake_api.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/sdk/session_support.hpp"

namespace kartozweb::sdk::testing {
namespace {

using pcsc::testing::FakeApi;
using Op = FakeApi::Op;

constexpr char kReader[] = "Fake Reader 00 00";

class FakeCardSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    api_.SetReaders({kReader});
    api_.SetCard(kReader, true);
    auto client = Client::NewClient(kVersion, kUniqueID, api_, Client::Options{Env()});
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  FakeApi api_;
  std::unique_ptr<Client> client_;
};

TEST_F(FakeCardSessionTest, ServerThatCannotBeUsed) {
  const auto& tls = kartozweb::testing::TlsFiles::Get();
  struct Case {
    std::string name;
    std::function<void(WsPeerOptions&)> server;  // none: nothing listens
    std::error_code error;
    std::string line;  // prefix; "*" stands for the endpoint
  };
  const Case cases[] = {
      {"refused", nullptr, ErrCouldNotConnect, "sdk: could not connect to endpoint *: connect to "},
      {"untrusted certificate", [&](WsPeerOptions& o) { o.Certificate(tls.untrusted_cert, tls.untrusted_key); },
       ErrSSLProblem, "sdk: could not connect to endpoint *: x509: "},
      {"certificate for another host", [&](WsPeerOptions& o) { o.Certificate(tls.wrong_host_cert, tls.wrong_host_key); },
       ErrSSLProblem, "sdk: could not connect to endpoint *: x509: "},
      {"expired certificate", [&](WsPeerOptions& o) { o.Certificate(tls.expired_cert, tls.expired_key); },
       ErrSSLProblem, "sdk: could not connect to endpoint *: x509: "},
      {"no TLS on a wss address", [](WsPeerOptions& o) { o.Plain(); },
       ErrSSLProblem, "sdk: could not connect to endpoint *: tls: "},
      {"TLS alert from the server", [](WsPeerOptions& o) { o.TlsAlert(); },
       ErrCouldNotConnect, "sdk: could not connect to endpoint *: server "},
      {"opening handshake refused", [](WsPeerOptions& o) { o.RefuseStatus(403); },
       ErrCouldNotConnect, "sdk: could not connect to endpoint *: server "},
      {"no subprotocol selected", [](WsPeerOptions& o) { o.subprotocols.clear(); },
       ErrUnsupportedProtocolVersion, "sdk: unsupported subprotocol: "},
      {"another subprotocol", [](WsPeerOptions& o) { o.ForceSubprotocol("kartoz1.0"); },
       ErrUnsupportedProtocolVersion, "sdk: unsupported subprotocol: kartoz1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    WsScript script;
    script.Recv(5);
    std::optional<WsPeer> peer;
    std::string endpoint = "wss://localhost:" + std::to_string(kartozweb::testing::FreeTcpPort()) + "/sam";
    if (c.server) {
      WsPeerOptions options = SamServer();
      c.server(options);
      peer.emplace(script, options);
      endpoint = "wss://localhost:" + std::to_string(peer->port()) + "/sam";
    }

    Expected<Result> outcome = client_->DoSession(kReader, endpoint);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error) << outcome.error().message();
    std::string line = c.line;
    if (auto star = line.find('*'); star != std::string::npos) line.replace(star, 1, endpoint);
    auto lines = log_.Messages();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(line)) << lines[0];
    if (c.error == ErrUnsupportedProtocolVersion) {
      EXPECT_EQ(lines[0], line);
    }
    EXPECT_EQ(api_.Calls(Op::Connect), 0) << "the card is reached only once the server is usable";
    if (peer) {
      EXPECT_TRUE(peer->Messages().empty());
    }
  }
}

// A command that carries reference data keeps its header and Lc in the log; its data
// never appears. Anything else is logged in full.
TEST_F(FakeCardSessionTest, FailedCommandsCarryingPinsAreLoggedWithoutThem) {
  api_.Always(Op::Transmit, SCARD_E_NOT_TRANSACTED);
  struct Case {
    Bytes command;
    std::string logged;
  };
  const Case cases[] = {
      {{0x00, 0x20, 0x00, 0x81, 0x08, 0x24, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF}, "0020008108<8 bytes hidden>"},
      {{0x0C, 0x20, 0x00, 0x81, 0x04, 0x31, 0x32, 0x33, 0x34}, "0c20008104<4 bytes hidden>"},
      {{0x00, 0x24, 0x00, 0x81, 0x08, 0x31, 0x32, 0x33, 0x34, 0x39, 0x38, 0x37, 0x36}, "0024008108<8 bytes hidden>"},
      {{0x00, 0x2C, 0x00, 0x81, 0x08, 0x35, 0x35, 0x35, 0x35, 0x36, 0x36, 0x36, 0x36}, "002c008108<8 bytes hidden>"},
      {{0x00, 0x20, 0x00, 0x81}, "00200081"},
      {{0x00, 0xB0, 0x00, 0x00, 0x04}, "00b0000004"},
  };
  WsScript script;
  std::vector<std::string> replies;
  std::int64_t id = 0;
  for (const Case& c : cases) {
    script.SendText(R"({"id":)" + std::to_string(++id) + R"(,"action":1,"arguments":[")" + B64(c.command) + "\"]}")
        .Recv();
    replies.push_back(ErrorLine(103, "cardconn: APDU transmission failed", id));
  }
  script.SendText(R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false})").Close(1000);
  WsPeer peer(script, SamServer());

  Expected<Result> outcome = client_->DoSession(kReader, peer.Url());

  ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << peer.Log();
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  EXPECT_EQ(Texts(peer.Messages()), replies);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    expected.push_back("sdk: failed to transmit apdu: cardconn: APDU transmission failed");
    expected.push_back("sdk: tried to transmit: " + c.logged);
  }
  EXPECT_EQ(log_.Messages(), expected);
  for (const char* secret : {"2412345", "31323334", "39383736", "35353535"}) {
    for (const std::string& line : log_.Messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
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
  const Case cases[] = {
      {"close frame mid-session", RawScript().Handshake().Close(1001).Hold(8),
       "sdk: failed to read message: closed by the peer with status 1001", 1001},
      {"our 1009 ignored", RawScript().Handshake().SendHeaderOnly(kIncomingMessageLimit + 1).Hold(8),
       "sdk: failed to read message: message too big: more than 15360 bytes", 1009},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " over wss" : " over ws"));
      log_.Clear();
      RawPeerOptions options = RawPeerOptions().Subprotocols({std::string(kSubprotocol)});
      if (tls) options.Tls();
      RawPeer peer(c.script, options);

      Expected<Result> outcome = client_->DoSession(kReader, peer.Url("/sam"));

      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), ErrDisconnected) << outcome.error().message();
      EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.line});
      auto close = peer.WaitFor("close");
      ASSERT_TRUE(close) << peer.Log();
      EXPECT_EQ(close->code, c.our_close);
      EXPECT_TRUE(peer.WaitFor("gone")) << peer.Log();
      EXPECT_FALSE(peer.WaitFor("held", std::chrono::milliseconds(0))) << "the session waited for the peer";
    }
  }
}

// A server that accepts TCP and never answers: the session fails once the opening limit
// is over, as a connection failure (1011), or as a TLS one (1012) when TLS was waiting.
TEST_F(FakeCardSessionTest, ServerThatNeverAnswersTheOpeningEndsTheSession) {
  kartozweb::testing::SilentListener silent;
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
  const Case cases[] = {
      {"ws://" + at + "/sam", ErrCouldNotConnect, "WebSocket handshake with " + at},
      {"wss://" + at + "/sam", ErrSSLProblem, "tls: handshake with " + at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    log_.Clear();
    Expected<Result> outcome = (*client)->DoSession(kReader, c.endpoint);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error) << outcome.error().message();
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"sdk: could not connect to endpoint " + c.endpoint + ": " +
                                                        c.step +
                                                        " did not finish within 1s (the limit for opening the "
                                                        "connection)"});
  }
  EXPECT_EQ(api_.Calls(Op::Connect), 0);
}

TEST(ClientLifetime, DestroyReleasesEvenWhenCancelFailsAndLogsBoth) {
  logging::Capture log;
  FakeApi api;
  auto client = Client::NewClient(kVersion, kUniqueID, api, Client::Options{Env()});
  ASSERT_TRUE(client);
  api.Script(Op::Cancel, {SCARD_E_INVALID_HANDLE});
  api.Script(Op::Release, {SCARD_E_NO_SERVICE});

  (*client)->Destroy();

  EXPECT_EQ(api.Calls(Op::Cancel), 1);
  EXPECT_EQ(api.Calls(Op::Release), 1);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "sdk: failed to cancel context: pcsc: Invalid handle.; ignoring",
                                "sdk: failed to release context: pcsc: Service not available.; ignoring",
                            }));
  // The context is gone for good: neither a second Destroy nor the destructor touch it.
  (*client)->Destroy();
  client->reset();
  EXPECT_EQ(api.Calls(Op::Cancel), 1);
  EXPECT_EQ(api.Calls(Op::Release), 1);
  EXPECT_EQ(log.Messages().size(), 2u);
}

TEST(ClientLifetime, CleanDestroyLogsNothingAndNewClientGivesTheServiceFailure) {
  logging::Capture log;
  FakeApi api;
  {
    auto client = Client::NewClient(kVersion, kUniqueID, api, Client::Options{Env()});
    ASSERT_TRUE(client);
  }
  EXPECT_EQ(api.Calls(Op::Cancel), 1);
  EXPECT_EQ(api.Calls(Op::Release), 1);
  EXPECT_TRUE(log.Messages().empty()) << log.Messages().front();

  api.Script(Op::Establish, {SCARD_E_NO_SERVICE});
  auto failed = Client::NewClient(kVersion, kUniqueID, api, Client::Options{Env()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), pcsc::Code::NoService);
}

}  // namespace
}  // namespace kartozweb::sdk::testing
