// The SAM session's wire format: one JSON object per WebSocket text message, written
// compact with a line feed after it. Values that the server owns ("arguments",
// "cause_args", "data", "result") are held as their exact JSON text, so nothing the server
// sends is altered on its way back, whatever the size or precision of its numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"
#include "sdk/errors.hpp"
#include "textform/bytes.hpp"

namespace kartozweb::sdk {

// Numbers on the wire, compared with whatever number the server sends: an enum would
// have to hold values that are none of ours.
using Action = std::int64_t;
inline constexpr Action kActionApdu = 1;
inline constexpr Action kActionCloseSuccess = 3;
inline constexpr Action kActionCloseFailure = 4;
inline constexpr Action kActionDeviceInfo = 5;

using ErrorCode = std::int64_t;
inline constexpr ErrorCode kErrorCodeUnknown = 1;
inline constexpr ErrorCode kErrorCodeInvalidMessage = 2;
inline constexpr ErrorCode kErrorCodeUnexpectedMessage = 3;
inline constexpr ErrorCode kErrorCodeNoCard = 102;
inline constexpr ErrorCode kErrorCodeTransmitFailed = 103;

struct RawError {
  ErrorCode code = 0;
  std::string message;
  std::string data = "null";  // JSON text
};

// Every field optional; unset fields are not written.
struct RawMessage {
  std::optional<std::int64_t> id;
  std::optional<Action> action;
  std::optional<std::string> arguments;  // JSON text
  std::optional<RawError> error;
  std::optional<std::int64_t> cause;
  std::optional<std::vector<std::string>> cause_args;  // each element's JSON text
  std::optional<bool> retry_enabled;
  std::optional<std::string> result;  // JSON text, exactly as received
};

enum class MessageKind { Request, Notification, Response, ErrorReport, Unrecognised };
MessageKind KindOf(const RawMessage& message);

// Decodes the first JSON value of a text message (null reads as an empty message). The
// error text says what is wrong; the caller logs it.
Expected<RawMessage, std::string> DecodeRawMessage(std::string_view text);
// Compact JSON in field order, followed by "\n".
std::string EncodeRawMessage(const RawMessage& message);
// A readable form of a whole received message, for log lines.
std::string Describe(const RawMessage& message);

// The commands of a batch may carry PINs: their bytes are overwritten when the request goes
// (and by the session as soon as each is transmitted).
struct ApduRequest {
  ApduRequest() = default;
  ApduRequest(ApduRequest&&) = default;
  ApduRequest& operator=(ApduRequest&&) = default;
  ~ApduRequest();
  std::vector<Bytes> apdus;
};
struct ApduResponse {
  std::vector<Bytes> rapdus;
};

// Logs what is wrong and gives Error::InvalidMessage when the arguments are not an array of
// padded base64url strings. The decoded text of each element is overwritten once read.
Expected<ApduRequest> decodeApduRequest(const std::optional<std::string>& arguments);
// The whole answer to an APDU request, compact and followed by "\n": "id" (left out when
// `id` is empty), then "arguments", the array of base64url strings ([] when empty).
std::string encodeApduResponse(std::optional<std::int64_t> id, const ApduResponse& response);

struct DeviceInfoResponse {
  std::string device_type = "desktop";
  std::string os_name = "linux";
  std::string os_version = "unknown";
  std::string sdk_name;
  std::string sdk_version;
  std::string runtime_name;
  std::string runtime_version;
  std::string card_reader_name;
  std::string unique_id;
};

// The record for this build, with the given version, reader and installation identifier.
DeviceInfoResponse MakeDeviceInfo(std::string version, std::string reader_name,
                                  std::string unique_id);
std::string EncodeDeviceInfo(const DeviceInfoResponse& info);

}  // namespace kartozweb::sdk
