// Return codes of the smart-card service as std::error_code values. The value is the
// service's 32-bit code; the message names the library call that gave it, followed by the
// library's own description ("SCardTransmit: Card was removed."). Compare with the named
// codes, whichever call gave them: `if (ec == pcsc::Code::Cancelled)`.
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <system_error>

namespace kartozweb::pcsc {

// The codes that callers tell apart. Any other code arrives with its own value.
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

// The library calls whose failures become errors; each has a category of its own, so the
// error says which call failed.
enum class Call {
  EstablishContext,
  ReleaseContext,
  ListReaders,
  GetStatusChange,
  Cancel,
  Connect,
  Transmit,
  Disconnect,
};

// The category of the named codes (error conditions): an error of any call equals them.
const std::error_category& CodeCategory();

inline std::error_condition make_error_condition(Code code) {
  return {static_cast<int>(static_cast<std::uint32_t>(code)), CodeCategory()};
}

// The one place a service return code becomes an error: empty for success, otherwise the
// code in the category of `call`.
std::error_code MakeError(Call call, long return_code);

// The 32-bit service code an error of one of the calls carries (0 for other categories).
std::uint32_t CodeOf(const std::error_code& ec);

}  // namespace kartozweb::pcsc

template <>
struct std::is_error_condition_enum<kartozweb::pcsc::Code> : std::true_type {};
