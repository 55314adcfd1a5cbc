/*
 * Sets which server identity a TLS handshake must prove and turns a failed handshake into a
 * Failure with readable text. NameTlsPeer has to run before the handshake, RecordVerification
 * collects the first certificate error while it runs, and ClassifyHandshakeFailure combines that
 * record with the final error code afterwards. The CertificateCheck carries the details between
 * the last two, because the error code alone says only that verification failed.
 */
#include "websocket/tls_failure.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>

#include "textform/concat.hpp"

namespace kartozweb::websocket {
namespace {

// Addresses in a certificate are raw bytes, 4 for IPv4 and 16 for IPv6; any other length gives an
// empty string.
std::string IpText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  int len = ASN1_STRING_length(ip);
  const unsigned char* data = ASN1_STRING_get0_data(ip);
  if (len == 4) ::inet_ntop(AF_INET, data, buf, sizeof buf);
  if (len == 16) ::inet_ntop(AF_INET6, data, buf, sizeof buf);
  return buf;
}

std::vector<std::string> CertificateNames(X509* cert) {
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  // This call returns a decoded copy that the caller owns, or null when the extension is absent;
  // it is freed after the loop, where null is accepted too.
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // The length is passed explicitly because the ASN.1 string need not end in a NUL.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      names.push_back(IpText(name->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(sans);
  // Also true when the extension exists but holds neither DNS nor IP entries.
  if (names.empty()) {
    // Without subject alternative names the common name is all there is to show.
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
      names.emplace_back(cn);
    }
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += out.empty() ? n : ", " + n;
  return out;
}

// These codes all mean that no chain to a trusted root could be built, self-signed certificates
// included, so they share one text.
bool UnknownAuthority(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return true;
    default: return false;
  }
}

std::string AlertText(int alert) {
  return textform::Concat("alert ", alert, " (", SSL_alert_desc_string_long(alert), ")");
}

}  // namespace

void RecordVerification(CertificateCheck& check, bool preverified, X509_STORE_CTX* ctx) {
  // Keeps the first error only, so a later one cannot replace the cause that gets reported.
  if (preverified || check.error != 0) return;
  check.error = X509_STORE_CTX_get_error(ctx);
  if (check.error == X509_V_ERR_HOSTNAME_MISMATCH ||
      check.error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    // The names are copied out now, since the certificate belongs to the verification in progress
    // and the text is built only after the handshake has failed.
    check.names = CertificateNames(X509_STORE_CTX_get_current_cert(ctx));
  }
}

std::string CertificateText(const CertificateCheck& check, std::string_view host) {
  if (UnknownAuthority(check.error)) return "x509: certificate signed by unknown authority";
  switch (check.error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      if (check.names.empty()) {
        return textform::Concat(
            "x509: certificate is not valid for any names, but wanted to match ", host);
      }
      return textform::Concat("x509: certificate is valid for ", Joined(check.names), ", not ",
                              host);
    case X509_V_ERR_CERT_HAS_EXPIRED: return "x509: certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "x509: certificate is not yet valid";
    // Verification failed, but RecordVerification stored no error, so only a general text can be
    // given.
    case 0: return "x509: certificate verify failed";
    default: return textform::Concat("x509: ", X509_verify_cert_error_string(check.error));
  }
}

std::optional<std::string> NameTlsPeer(SSL* ssl, const Endpoint& endpoint) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A certificate for "*.example.com" can still match, but one with a partial wildcard such as
  // "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Server names in SNI are host names only; an address is checked against the
  // certificate's IP entries instead.
  const bool named = endpoint.host_is_ip
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, endpoint.host.c_str()) == 1 &&
                               X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0) == 1;
  if (!named) return textform::Concat("tls: cannot use host ", endpoint.host);
  return std::nullopt;
}

namespace detail {

Failure ClassifyHandshakeFailure(const boost::system::error_code& ec, const CertificateCheck& check,
                                 std::string_view host, std::string_view where) {
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED)
      return MakeFailure(Error::Certificate, CertificateText(check, host));
    // OpenSSL reports a received alert as its one-byte number plus SSL_AD_REASON_OFFSET, which is
    // 1000. Reason 1040 is therefore alert 40 and reads "alert 40 (handshake failure)".
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      // The server refused us; nothing is wrong with our TLS, so it is not a TLS failure.
      return MakeFailure(Error::ConnectFailed,
                         textform::Concat("server ", where, " ended the TLS handshake with ",
                                          AlertText(reason - SSL_AD_REASON_OFFSET)));
    }
    // Reason texts exist only once loaded; a TLS context loads them, but do not rely on it.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const char* text = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    // The server chose a version below our floor.
    std::string_view floor =
        reason == SSL_R_UNSUPPORTED_PROTOCOL ? " (TLS 1.2 or newer is required)" : "";
    return MakeFailure(Error::Tls,
                       textform::Concat("tls: handshake with ", where, " failed: ",
                                        text != nullptr ? std::string(text) : ec.message(), floor));
  }
  // A truncated stream has an error category of its own, so the branch above does not catch it.
  // Both codes mean the server's side ended before the handshake was complete.
  if (ec == boost::asio::ssl::error::stream_truncated || ec == boost::asio::error::eof) {
    return MakeFailure(
        Error::ConnectFailed,
        textform::Concat("server ", where, " closed the connection during the handshake"));
  }
  // What remains are errors from outside TLS, such as a connection reset, so the text has no "tls:
  // " prefix.
  return MakeFailure(Error::ConnectFailed,
                     textform::Concat("handshake with ", where, " failed: ", ec.message()));
}

}  // namespace detail
}  // namespace kartozweb::websocket
