// The card monitor's fixed error values, the only ones its Errors queue carries. Receivers
// compare std::error_code values: `if (ec == cardmonitor::Error::ServiceUnavailable)`.
#pragma once

#include <system_error>

#include "errors/enum_code.hpp"

namespace kartozweb::cardmonitor {

enum class Error {
  ServiceUnavailable = 1,  // the smart-card service went away
  Unknown,                 // any other failure; logged where it happened
};

const std::error_category& ErrorCategory(Error);
using errors::make_error_code;

}  // namespace kartozweb::cardmonitor

template <>
struct std::is_error_code_enum<kartozweb::cardmonitor::Error> : std::true_type {};
