// The card connection's fixed error values. Their texts reach the SAM server, which tells
// them apart. Receivers compare std::error_code values: `ec == cardconn::ErrCardUnavailable`.
#pragma once

#include <system_error>

namespace kartozweb::cardconn {

enum class Error {
  ServiceUnavailable = 1,  // the smart-card service is not there
  ReaderUnavailable,       // the reader is gone, unknown, or held by another application
  CardUnavailable,         // no usable card: absent, mute, unpowered, removed or reset
  TransmissionFailed,      // the exchange did not complete
  Unknown,                 // anything else; logged where it happened
};

const std::error_category& ErrorCategory();

inline std::error_code make_error_code(Error e) { return {static_cast<int>(e), ErrorCategory()}; }

inline const std::error_code ErrServiceUnavailable = make_error_code(Error::ServiceUnavailable);
inline const std::error_code ErrReaderUnavailable = make_error_code(Error::ReaderUnavailable);
inline const std::error_code ErrCardUnavailable = make_error_code(Error::CardUnavailable);
inline const std::error_code ErrTransmissionFailed = make_error_code(Error::TransmissionFailed);
inline const std::error_code ErrUnknown = make_error_code(Error::Unknown);

}  // namespace kartozweb::cardconn

template <>
struct std::is_error_code_enum<kartozweb::cardconn::Error> : std::true_type {};
