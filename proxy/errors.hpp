// The page channel's fixed error values. Receivers compare std::error_code values:
// `if (ec == proxy::Error::Protocol)`, never message texts.
#pragma once

#include <system_error>

#include "errors/enum_code.hpp"

namespace kartozweb::proxy {

enum class Error {
  Websocket = 1,  // reading from or writing to the connection failed, or it ended uncleanly
  Protocol,       // a message failed to decode or encode, or broke a rule of the format
};

const std::error_category& ErrorCategory(Error);
using errors::make_error_code;

}  // namespace kartozweb::proxy

template <>
struct std::is_error_code_enum<kartozweb::proxy::Error> : std::true_type {};
