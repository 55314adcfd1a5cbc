// The SAM session's fixed error values. The page learns of a failed session through a cause
// code chosen by which of these values came back, so callers compare error codes, never texts.
#pragma once

#include <system_error>

namespace kartozweb::sdk {

enum class Error {
  CouldNotConnect = 1,
  SSLProblem,
  UnsupportedProtocolVersion,
  Disconnected,
  InvalidMessage,
};

const std::error_category& ErrorCategory();

inline std::error_code make_error_code(Error e) { return {static_cast<int>(e), ErrorCategory()}; }

inline const std::error_code ErrCouldNotConnect = make_error_code(Error::CouldNotConnect);
inline const std::error_code ErrSSLProblem = make_error_code(Error::SSLProblem);
inline const std::error_code ErrUnsupportedProtocolVersion = make_error_code(Error::UnsupportedProtocolVersion);
inline const std::error_code ErrDisconnected = make_error_code(Error::Disconnected);
inline const std::error_code ErrInvalidMessage = make_error_code(Error::InvalidMessage);

}  // namespace kartozweb::sdk

template <>
struct std::is_error_code_enum<kartozweb::sdk::Error> : std::true_type {};
