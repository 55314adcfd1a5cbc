// The page channel's fixed error values. Receivers compare std::error_code values:
// `if (ec == proxy::ErrProtocol)`, never message texts.
#pragma once

#include <system_error>

namespace kartozweb::proxy {

enum class Error {
  Websocket = 1,  // reading from or writing to the connection failed, or it ended uncleanly
  Protocol,       // a message failed to decode or encode, or broke a rule of the format
};

const std::error_category& ErrorCategory();

inline std::error_code make_error_code(Error e) { return {static_cast<int>(e), ErrorCategory()}; }

inline const std::error_code ErrWebsocket = make_error_code(Error::Websocket);
inline const std::error_code ErrProtocol = make_error_code(Error::Protocol);

}  // namespace kartozweb::proxy

template <>
struct std::is_error_code_enum<kartozweb::proxy::Error> : std::true_type {};
