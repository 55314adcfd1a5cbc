// Sorting TLS failures into the package's kinds (internal to the package): certificate
// validation (Certificate, "x509: ..."), TLS broken on our side (Tls, "tls: ..."), and
// everything else, a TLS alert sent by the server included (ConnectFailed).
#pragma once

#include <boost/system/error_code.hpp>

#include <string_view>

#include "websocket/certificate_check.hpp"
#include "websocket/failure.hpp"

namespace kartozweb::websocket::detail {

// A failure of the TLS or the WebSocket opening handshake with `host` (as dialled, IPv6
// without brackets) reached at `where` ("localhost:443").
Failure ClassifyHandshakeFailure(const boost::system::error_code& ec, const CertificateCheck& check,
                                 std::string_view host, std::string_view where);

}  // namespace kartozweb::websocket::detail
