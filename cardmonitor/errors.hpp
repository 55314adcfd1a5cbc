// The card monitor's fixed error values, the only ones its Errors queue carries. Receivers
// compare std::error_code values: `if (ec == cardmonitor::ErrServiceUnavailable)`.
#pragma once

#include <system_error>

namespace kartozweb::cardmonitor {

enum class Error {
  ServiceUnavailable = 1,  // the smart-card service went away
  Unknown,                 // any other failure; logged where it happened
};

const std::error_category& ErrorCategory();

inline std::error_code make_error_code(Error e) { return {static_cast<int>(e), ErrorCategory()}; }

inline const std::error_code ErrServiceUnavailable = make_error_code(Error::ServiceUnavailable);
inline const std::error_code ErrUnknown = make_error_code(Error::Unknown);

}  // namespace kartozweb::cardmonitor

template <>
struct std::is_error_code_enum<kartozweb::cardmonitor::Error> : std::true_type {};
