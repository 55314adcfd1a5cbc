// The connection layer's failure kinds. Every failure a Connection reports carries one of
// these as its code, so callers decide with `failure.code == websocket::Error::Timeout`
// and keep the failure's text for their log lines.
#pragma once

#include <system_error>

#include "errors/enum_code.hpp"

namespace kartozweb::websocket {

enum class Error {
  // Opening failed: bad URL or scheme, name lookup, TCP, proxy, a TLS alert sent by the
  // server, or an opening handshake the server refused.
  ConnectFailed = 1,
  // Our TLS layer found the server's TLS broken (for instance it does not speak TLS).
  // The failure text begins with "tls: ".
  Tls,
  // The server's certificate did not validate (authority, validity period, host name).
  // The failure text begins with "x509: ".
  Certificate,
  // The peer ended the connection: a close frame arrived (status 1005 when it had none)
  // or the connection ended without one (status 1006).
  Closed,
  // No whole message arrived before the read deadline; the connection is unusable now.
  Timeout,
  // An incoming message exceeded the read limit; a close frame with 1009 was sent.
  MessageTooBig,
  // CloseNetwork() ended the connection while the operation waited.
  Aborted,
  // Nothing was written: the connection is closed or an earlier write failed.
  Unwritable,
  // Any other read or write failure.
  Failed,
};

const std::error_category& ErrorCategory(Error);
using errors::make_error_code;

}  // namespace kartozweb::websocket

template <>
struct std::is_error_code_enum<kartozweb::websocket::Error> : std::true_type {};
