// The TLS floor is the program's own: this binary runs under an OpenSSL configuration that
// allows any TLS version and any key size (tests/tools/lenient_openssl.cnf, set in
// CMakeLists.txt), and servers below the floor are still refused.
#include "tests/support/raw_peer.hpp"
#include "tests/websocket/helpers.hpp"

namespace kartozweb::websocket {
namespace {

using testing::RawPeer;
using testing::RawPeerOptions;
using testing::RawScript;
using testing::TlsFiles;

TEST_F(PeerTest, ServersBelowTheTlsFloorAreRefused) {
  ASSERT_NE(std::getenv("OPENSSL_CONF"), nullptr)
      << "run through ctest: the lenient configuration is the point";
  const TlsFiles& tls = TlsFiles::Get();
  struct Case {
    const char* name;
    RawPeerOptions peer;
    Error kind;
    std::string text;  // after "wss://localhost:PORT" is known: "*" stands for localhost:PORT
  };
  const Case cases[] = {
      // The server finds no version in common and says so with an alert.
      {"TLS 1.1 at most", RawPeerOptions().TlsMax("1.1"), Error::ConnectFailed,
       "server * ended the TLS handshake with alert 70 (protocol version)"},
      {"1024-bit RSA key from a trusted CA",
       RawPeerOptions().Certificate(tls.weak_rsa_cert, tls.weak_rsa_key).WeakSecurity(),
       Error::Certificate, "x509: EE certificate key too weak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(RawScript().Handshake().SendText("below the floor"), c.peer);
    Connection conn;
    auto failure = conn.Open(peer.Url(), Direct());
    if (!failure) {
      ADD_FAILURE() << "opened";
      continue;
    }
    EXPECT_EQ(failure->code, c.kind) << failure->text;
    std::string text = c.text;
    if (auto star = text.find('*'); star != std::string::npos) {
      text.replace(star, 1, "localhost:" + std::to_string(peer.port()));
    }
    EXPECT_EQ(failure->text, text);
    EXPECT_TRUE(peer.WaitFor("tls_failed")) << peer.Log();
  }
}

TEST_F(PeerTest, ServersAtTheTlsFloorAreUsed) {
  RawPeer peer(RawScript().Handshake().SendText("at the floor"), RawPeerOptions().Tls());
  Connection conn;
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  auto read = conn.Read();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->data, "at the floor");
}

}  // namespace
}  // namespace kartozweb::websocket
