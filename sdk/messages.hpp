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

using action = std::int64_t;
inline constexpr action actionApdu = 1;
inline constexpr action actionCloseSuccess = 3;
inline constexpr action actionCloseFailure = 4;
inline constexpr action actionDeviceInfo = 5;

using errorCode = std::int64_t;
inline constexpr errorCode errorCodeUnknown = 1;
inline constexpr errorCode errorCodeInvalidMessage = 2;
inline constexpr errorCode errorCodeUnexpectedMessage = 3;
inline constexpr errorCode errorCodeNoCard = 102;
inline constexpr errorCode errorCodeTransmitFailed = 103;

struct rawError {
  errorCode Code = 0;
  std::string Message;
  std::string Data = "null";  // JSON text
};

// Every field optional; unset fields are not written.
struct rawMessage {
  std::optional<std::int64_t> ID;
  std::optional<action> Action;
  std::optional<std::string> Arguments;               // JSON text
  std::optional<rawError> Error;
  std::optional<std::int64_t> Cause;
  std::optional<std::vector<std::string>> CauseArgs;  // each element's JSON text
  std::optional<bool> RetryEnabled;
  std::optional<std::string> Result;                  // JSON text, exactly as received
};

enum class MessageKind { Request, Notification, Response, ErrorReport, Unrecognised };
MessageKind KindOf(const rawMessage& message);

// Decodes the first JSON value of a text message (null reads as an empty message). The
// error text says what is wrong; the caller logs it.
Expected<rawMessage, std::string> decodeRawMessage(std::string_view text);
// Compact JSON in field order, followed by "\n".
std::string encodeRawMessage(const rawMessage& message);
// A readable form of a whole received message, for log lines.
std::string Describe(const rawMessage& message);

struct apduRequest {
  std::vector<Bytes> apdus;
};
struct apduResponse {
  std::vector<Bytes> rapdus;
};

// Logs what is wrong and gives Error::InvalidMessage when the arguments are not an array of
// padded base64url strings.
Expected<apduRequest> decodeApduRequest(const std::optional<std::string>& arguments);
// The JSON text of the array of base64url strings; [] when empty.
std::string encodeApduResponse(const apduResponse& response);

struct deviceInfoResponse {
  std::string DeviceType = "desktop";
  std::string OsName = "linux";
  std::string OsVersion = "unknown";
  std::string SdkName;
  std::string SdkVersion;
  std::string RuntimeName;
  std::string RuntimeVersion;
  std::string CardReaderName;
  std::string UniqueID;
};

// The record for this build, with the given version, reader and installation identifier.
deviceInfoResponse MakeDeviceInfo(std::string version, std::string reader_name, std::string unique_id);
std::string encodeDeviceInfo(const deviceInfoResponse& info);

}  // namespace kartozweb::sdk
