#include "sdk/wire.hpp"

#include "logging/logger.hpp"
#include "sdk/redact.hpp"
#include "secret/wipe.hpp"

namespace kartozweb::sdk {

using logging::Log;

Expected<RawMessage> readRawMessage(websocket::Connection& ws, std::chrono::nanoseconds wait) {
  auto message = ws.Read(wait);
  if (!message) {
    Log("sdk: failed to read message: ", LoggableServerText(message.error().text));
    return Fail(Error::Disconnected);
  }
  if (message->type != websocket::MessageType::Text) {
    Log("sdk: unexpected websocket message type: ", static_cast<int>(message->type));
    return Fail(Error::InvalidMessage);
  }
  auto decoded = DecodeRawMessage(message->data);
  // The message as received may carry a batch of commands: what the session needs of it is
  // in the decoded message now.
  struct WipeData {
    std::string& data;
    ~WipeData() { secret::Wipe(data); }
  } wipe_data{message->data};
  if (!decoded) {
    Log("sdk: failed to decode request: ", LoggableServerText(decoded.error()));
    return Fail(Error::InvalidMessage);
  }
  return std::move(*decoded);
}

namespace {

std::error_code WriteEncoded(websocket::Connection& ws, const std::string& text) {
  // Asked before the text is handed over, so a connection that cannot be written counts as
  // Disconnected. After that only Unwritable means the same; other failures are put down to the
  // message.
  if (auto blocked = ws.WriteBlocked()) {
    Log("sdk: failed to write message: ", blocked->text);
    return Error::Disconnected;
  }
  if (auto failure = ws.WriteText(text)) {
    if (failure->code == websocket::Error::Unwritable) {
      Log("sdk: failed to write message: ", failure->text);
      return Error::Disconnected;
    }
    Log("sdk: failed to encode response: ", failure->text);
    return Error::InvalidMessage;
  }
  return {};
}

}  // namespace

std::error_code writeRawMessage(websocket::Connection& ws, const RawMessage& message) {
  return WriteEncoded(ws, EncodeRawMessage(message));
}

std::error_code WriteApduResponse(websocket::Connection& ws, std::optional<std::int64_t> id,
                                  const ApduResponse& response) {
  return WriteEncoded(ws, encodeApduResponse(id, response));
}

std::error_code writeError(websocket::Connection& ws, std::optional<std::int64_t> id,
                           ErrorCode code, std::string message) {
  RawMessage report;
  report.id = id;
  report.error = RawError{code, std::move(message), "null"};
  return writeRawMessage(ws, report);
}

}  // namespace kartozweb::sdk
