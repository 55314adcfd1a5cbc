#include "sdk/wire.hpp"

#include "logging/logger.hpp"
#include "sdk/redact.hpp"

namespace kartozweb::sdk {

using logging::Log;

Expected<rawMessage> readRawMessage(websocket::Connection& ws, std::chrono::nanoseconds wait) {
  auto message = ws.Read(wait);
  if (!message) {
    Log("sdk: failed to read message: ", loggableServerText(message.error().text));
    return Fail(Error::Disconnected);
  }
  if (message->type != websocket::MessageType::Text) {
    Log("sdk: unexpected websocket message type: ", static_cast<int>(message->type));
    return Fail(Error::InvalidMessage);
  }
  auto decoded = decodeRawMessage(message->data);
  if (!decoded) {
    Log("sdk: failed to decode request: ", loggableServerText(decoded.error()));
    return Fail(Error::InvalidMessage);
  }
  return std::move(*decoded);
}

std::error_code writeRawMessage(websocket::Connection& ws, const rawMessage& message) {
  if (auto blocked = ws.WriteBlocked()) {
    Log("sdk: failed to write message: ", blocked->text);
    return Error::Disconnected;
  }
  if (auto failure = ws.WriteText(encodeRawMessage(message))) {
    if (failure->code == websocket::Error::Unwritable) {
      Log("sdk: failed to write message: ", failure->text);
      return Error::Disconnected;
    }
    Log("sdk: failed to encode response: ", failure->text);
    return Error::InvalidMessage;
  }
  return {};
}

std::error_code writeError(websocket::Connection& ws, std::optional<std::int64_t> id, errorCode code,
                           std::string message) {
  rawMessage report;
  report.ID = id;
  report.Error = rawError{code, std::move(message), "null"};
  return writeRawMessage(ws, report);
}

}  // namespace kartozweb::sdk
