#include "websocket/tls_failure.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace kartozweb::websocket::detail {
namespace {

boost::system::error_code SslError(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
          boost::asio::error::get_ssl_category()};
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(ClassifyHandshakeFailure, SortsFailuresIntoTheirKinds) {
  struct Case {
    const char* name;
    boost::system::error_code ec;
    CertificateCheck check;
    Error kind;
    const char* text;  // exact, or the part after "...": see below
  };
  const Case cases[] = {
      {"unknown authority",
       SslError(SSL_R_CERTIFICATE_VERIFY_FAILED),
       {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, {}},
       Error::Certificate,
       "x509: certificate signed by unknown authority"},
      {"self-signed leaf",
       SslError(SSL_R_CERTIFICATE_VERIFY_FAILED),
       {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, {}},
       Error::Certificate,
       "x509: certificate signed by unknown authority"},
      {"expired",
       SslError(SSL_R_CERTIFICATE_VERIFY_FAILED),
       {X509_V_ERR_CERT_HAS_EXPIRED, {}},
       Error::Certificate,
       "x509: certificate has expired"},
      {"other host",
       SslError(SSL_R_CERTIFICATE_VERIFY_FAILED),
       {X509_V_ERR_HOSTNAME_MISMATCH, {"other.example", "10.0.0.1"}},
       Error::Certificate,
       "x509: certificate is valid for other.example, 10.0.0.1, not localhost"},
      {"no names at all",
       SslError(SSL_R_CERTIFICATE_VERIFY_FAILED),
       {X509_V_ERR_HOSTNAME_MISMATCH, {}},
       Error::Certificate,
       "x509: certificate is not valid for any names, but wanted to match localhost"},
      {"other verify error",
       SslError(SSL_R_CERTIFICATE_VERIFY_FAILED),
       {X509_V_ERR_CERT_REVOKED, {}},
       Error::Certificate,
       "x509: certificate revoked"},
      {"not TLS",
       SslError(SSL_R_WRONG_VERSION_NUMBER),
       {},
       Error::Tls,
       "tls: handshake with localhost:4443 failed: wrong version number"},
      {"alert from the server",
       SslError(SSL_AD_REASON_OFFSET + SSL_AD_HANDSHAKE_FAILURE),
       {},
       Error::ConnectFailed,
       "server localhost:4443 ended the TLS handshake with alert 40 (handshake failure)"},
      {"closed mid-handshake",
       boost::asio::ssl::error::stream_truncated,
       {},
       Error::ConnectFailed,
       "server localhost:4443 closed the connection during the handshake"},
      {"reset",
       boost::asio::error::connection_reset,
       {},
       Error::ConnectFailed,
       "handshake with localhost:4443 failed: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure f = ClassifyHandshakeFailure(c.ec, c.check, "localhost", "localhost:4443");
    EXPECT_EQ(f.code, c.kind);
    EXPECT_EQ(f.text, c.text);
    // Callers sort on these prefixes: only our own TLS and certificate findings carry them.
    EXPECT_EQ(StartsWith(f.text, "tls: "), c.kind == Error::Tls);
    EXPECT_EQ(StartsWith(f.text, "x509: "), c.kind == Error::Certificate);
  }
}

}  // namespace
}  // namespace kartozweb::websocket::detail
