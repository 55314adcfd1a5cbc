// The card connection's fixed error values. Their texts reach the SAM server, which tells
// them apart. Receivers compare std::error_code values: `ec == cardconn::Error::CardUnavailable`.
#pragma once

#include <system_error>

#include "errors/enum_code.hpp"

namespace kartozweb::cardconn {

enum class Error {
  ServiceUnavailable = 1,  // the smart-card service is not there
  ReaderUnavailable,       // the reader is gone, unknown, or held by another application
  CardUnavailable,         // no usable card: absent, mute, unpowered, removed or reset
  TransmissionFailed,      // the exchange did not complete
  Unknown,                 // anything else; logged where it happened
};

const std::error_category& ErrorCategory(Error);
using errors::make_error_code;

}  // namespace kartozweb::cardconn

template <>
struct std::is_error_code_enum<kartozweb::cardconn::Error> : std::true_type {};
