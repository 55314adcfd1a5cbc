// Return codes of the smart-card service as std::error_code values of one "pcsc" category.
// The value is the service's 32-bit code, the message "pcsc: " followed by the library's
// own description ("pcsc: Command cancelled."). Compare with the named codes:
// `if (ec == pcsc::Code::Cancelled)`.
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <system_error>

namespace kartozweb::pcsc {

// The codes that callers tell apart. Any other code arrives with its own value in the
// same category.
enum class Code : std::uint32_t {
  Cancelled = 0x80100002,
  InsufficientBuffer = 0x80100008,
  UnknownReader = 0x80100009,
  SharingViolation = 0x8010000B,
  NoSmartcard = 0x8010000C,
  NotReady = 0x80100010,
  CommError = 0x80100013,
  NotTransacted = 0x80100016,
  ReaderUnavailable = 0x80100017,
  NoService = 0x8010001D,
  NoReadersAvailable = 0x8010002E,
  UnresponsiveCard = 0x80100066,
  UnpoweredCard = 0x80100067,
  ResetCard = 0x80100068,
  RemovedCard = 0x80100069,
  SecurityViolation = 0x8010006A,
};

const std::error_category& ErrorCategory();

inline std::error_code make_error_code(Code code) {
  return {static_cast<int>(static_cast<std::uint32_t>(code)), ErrorCategory()};
}

// The one place a service return code becomes an error: empty for success, otherwise the
// code in the "pcsc" category.
std::error_code MakeError(long return_code);

// The 32-bit service code an error of this category carries (0 for other categories).
std::uint32_t CodeOf(const std::error_code& ec);

}  // namespace kartozweb::pcsc

template <>
struct std::is_error_code_enum<kartozweb::pcsc::Code> : std::true_type {};
