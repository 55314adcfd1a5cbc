#include "tests/websocket/helpers.hpp"

namespace kartozweb::websocket {
namespace {

using testing::TlsFiles;
using testing::WsPeer;
using testing::WsPeerOptions;
using testing::WsScript;

using TlsInEachThreading = InEachThreading;
INSTANTIATE_TEST_SUITE_P(Threading, TlsInEachThreading, ::testing::ValuesIn(kEachThreading),
                         InEachThreading::Name);

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST_P(TlsInEachThreading, CertificateCheckedAgainstAnIpAddressHost) {
  WsPeer peer(WsScript().SendText("over TLS"), WsPeerOptions().Tls());
  Connection conn(GetParam());
  // The host is written as an address so that verification has to match the certificate's IP
  // entries instead of its DNS names.
  auto failure = conn.Open("wss://127.0.0.1:" + std::to_string(peer.port()) + "/", Direct());
  ASSERT_FALSE(failure) << failure->text;
  auto read = conn.Read();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->data, "over TLS");
}

TEST_P(TlsInEachThreading, TlsFailuresAreSortedAndExplained) {
  const TlsFiles& tls = TlsFiles::Get();
  struct Case {
    const char* name;
    WsPeerOptions peer;
    const char* host;
    Error kind;
    std::string text;  // whole text; for ConnectFailed a part of it
  };
  const Case cases[] = {
      {"unknown authority", WsPeerOptions().Certificate(tls.untrusted_cert, tls.untrusted_key),
       "localhost", Error::Certificate, "x509: certificate signed by unknown authority"},
      {"expired", WsPeerOptions().Certificate(tls.expired_cert, tls.expired_key), "localhost",
       Error::Certificate, "x509: certificate has expired"},
      {"other host name", WsPeerOptions().Certificate(tls.wrong_host_cert, tls.wrong_host_key),
       "localhost", Error::Certificate,
       "x509: certificate is valid for other.example, not localhost"},
      {"other host address", WsPeerOptions().Certificate(tls.wrong_host_cert, tls.wrong_host_key),
       "127.0.0.1", Error::Certificate,
       "x509: certificate is valid for other.example, not 127.0.0.1"},
      {"server without TLS", WsPeerOptions().Plain(), "localhost", Error::Tls,
       "tls: handshake with localhost:"},
      {"server demands a client certificate", WsPeerOptions().TlsAlert(), "localhost",
       Error::ConnectFailed, "alert 116"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer(WsScript(), c.peer);
    Connection conn(GetParam());
    auto failure = conn.Open(
        std::string("wss://") + c.host + ":" + std::to_string(peer.port()) + "/", Direct());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, c.kind) << failure->text;
    switch (c.kind) {
      case Error::Certificate: EXPECT_EQ(failure->text, c.text); break;
      case Error::Tls:
        EXPECT_TRUE(StartsWith(failure->text, c.text)) << failure->text;
        EXPECT_NE(failure->text.find("wrong version number"), std::string::npos) << failure->text;
        break;
      default:
        // A refusal by the server is not a fault of our TLS: callers must not see "tls: ".
        EXPECT_NE(failure->text.find(c.text), std::string::npos) << failure->text;
        EXPECT_FALSE(StartsWith(failure->text, "tls: ") || StartsWith(failure->text, "x509: "))
            << failure->text;
    }
  }
}

// Connections open at once share one TLS context, whose roots are loaded once; the next
// connection after the last one closed loads them afresh. Seen from outside by replacing
// the trust store while a connection is open.
TEST_P(TlsInEachThreading, ConnectionsOpenAtOnceShareTheRootsAndLaterOnesReloadThem) {
  const std::string trusted = TlsFiles::Trusted().ca;
  WsPeer first_peer(WsScript().SendText("first"), WsPeerOptions().Tls());
  WsPeer second_peer(WsScript().SendText("second"), WsPeerOptions().Tls());
  WsPeer third_peer(WsScript().SendText("third"), WsPeerOptions().Tls());
  auto url = [&](const WsPeer& peer) {
    return "wss://localhost:" + std::to_string(peer.port()) + "/";
  };
  {
    Connection first(GetParam());
    auto failure = first.Open(url(first_peer), Direct());
    ASSERT_FALSE(failure) << failure->text;
    // A trust store without our CA from now on.
    ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    Connection second(GetParam());
    failure = second.Open(url(second_peer), Direct());
    EXPECT_FALSE(failure) << failure->text;
  }
  Connection third(GetParam());
  auto failure = third.Open(url(third_peer), Direct());
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, Error::Certificate) << failure->text;
  EXPECT_EQ(failure->text, "x509: certificate signed by unknown authority");
}

}  // namespace
}  // namespace kartozweb::websocket
