// Sorting TLS failures into the package's kinds (internal to the package): certificate
// validation (Certificate, "x509: ..."), TLS broken on our side (Tls, "tls: ..."), and
// everything else, a TLS alert sent by the server included (ConnectFailed).
#pragma once

#include <openssl/x509.h>

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "websocket/failure.hpp"

namespace kartozweb::websocket::detail {

// What the certificate verification saw; filled by RecordVerification from the verify
// callback, read after the handshake failed.
struct CertificateCheck {
  int error = 0;                   // first X509_V_ERR_* reported, 0 when none
  std::vector<std::string> names;  // leaf's DNS and IP names when the host did not match
};

// Called from the verify callback with OpenSSL's verdict for the current certificate.
void RecordVerification(CertificateCheck& check, bool preverified, X509_STORE_CTX* ctx);

// A failure of the TLS or the WebSocket opening handshake with `host` (as dialled, IPv6
// without brackets) reached at `where` ("localhost:443").
Failure ClassifyHandshakeFailure(const boost::system::error_code& ec, const CertificateCheck& check,
                                 std::string_view host, std::string_view where);

// The certificate failure text: "x509: certificate signed by unknown authority".
std::string CertificateText(const CertificateCheck& check, std::string_view host);

}  // namespace kartozweb::websocket::detail
