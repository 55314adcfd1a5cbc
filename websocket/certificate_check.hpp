// Checking a TLS server's certificate the program's way, shared by the connection and the
// diagnostics tool: what the verification saw, the peer name it checks against, and the
// text a certificate failure is reported with.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/endpoint.hpp"

namespace kartozweb::websocket {

// What the certificate verification saw; filled by RecordVerification from the verify
// callback, read after the handshake.
struct CertificateCheck {
  int error = 0;                   // first X509_V_ERR_* reported, 0 when none
  std::vector<std::string> names;  // leaf's DNS and IP names when the host did not match
};

// Called from the verify callback with OpenSSL's verdict for the current certificate.
void RecordVerification(CertificateCheck& check, bool preverified, X509_STORE_CTX* ctx);

// The certificate failure text: "x509: certificate signed by unknown authority".
std::string CertificateText(const CertificateCheck& check, std::string_view host);

// Names the server `ssl` must reach: a host name goes in SNI and is checked against the
// certificate's names (no partial wildcards); an address literal is checked against its
// IP entries and sent in no SNI. The failure text ("tls: cannot use host ...") when
// OpenSSL refuses the name.
std::optional<std::string> NameTlsPeer(SSL* ssl, const Endpoint& endpoint);

}  // namespace kartozweb::websocket
