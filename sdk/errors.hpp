// The SAM session's fixed error values. The page learns of a failed session through a cause
// code chosen by which of these values came back, so callers compare error codes, never texts.
#pragma once

#include <system_error>

#include "errors/enum_code.hpp"

namespace kartozweb::sdk {

enum class Error {
  CouldNotConnect = 1,
  SSLProblem,
  UnsupportedProtocolVersion,
  Disconnected,
  InvalidMessage,
};

const std::error_category& ErrorCategory(Error);
using errors::make_error_code;

}  // namespace kartozweb::sdk

template <>
struct std::is_error_code_enum<kartozweb::sdk::Error> : std::true_type {};
