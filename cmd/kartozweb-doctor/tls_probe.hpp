// Probing the relay host: a TCP connection, then a TLS handshake that verifies the chain
// against the system roots (SSL_CERT_FILE honoured) and the host name. The handshake is
// allowed to finish even when verification fails, so that the certificate can be shown;
// nothing is ever sent over it, and it is closed at once.
//
// Main thread only; OpenSSL only, no WebSocket.
#pragma once

#include <string>

#include "errors/expected.hpp"
#include "files/unique_fd.hpp"
#include "websocket/endpoint.hpp"

namespace kartozweb::doctor {

// A connected TCP socket to the endpoint's host and port, or what failed (name lookup,
// connection refused, no answer within a few seconds).
Expected<files::UniqueFd, std::string> ConnectTcp(const websocket::Endpoint& endpoint);

struct TlsReport {
  std::string protocol;               // "TLSv1.3"
  std::string subject, issuer;        // RFC 2253 form
  std::string not_before, not_after;  // "2025-01-31 12:00:00 UTC"
  std::string chain_problem;          // empty when the chain verifies
  std::string host_problem;           // empty when the host name matches
  std::string program_failure;        // what the program would report ("x509: ..."); empty if none
};

// The TLS handshake over `socket` with the endpoint's host. The error is a failure of
// the handshake itself (alert, not TLS, connection closed), not of verification.
Expected<TlsReport, std::string> ProbeTls(const files::UniqueFd& socket,
                                          const websocket::Endpoint& endpoint);

}  // namespace kartozweb::doctor
