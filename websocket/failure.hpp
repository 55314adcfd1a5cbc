// What went wrong in a connection operation: a code to decide on and a text to log.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "websocket/errors.hpp"

namespace kartozweb::websocket {

struct Failure {
  std::error_code code;  // one of websocket::Error
  std::string text;      // what failed and with what; never holds credentials
  // Only for Error::Closed: the status of the peer's close frame, 1005 when the frame had
  // none, 1006 when the connection ended without a close frame; and the frame's reason.
  std::uint16_t close_status = 0;
  std::string close_reason;
  // Only for an opening handshake the server refused (ConnectFailed): its HTTP status.
  unsigned http_status = 0;
};

inline Failure MakeFailure(Error e, std::string text) {
  return Failure{e, std::move(text), 0, {}, 0};
}

}  // namespace kartozweb::websocket
