// Reading and writing SAM-session messages on an open connection. Each failure is logged
// here, once, and given as Error::Disconnected or Error::InvalidMessage.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "errors/expected.hpp"
#include "sdk/messages.hpp"
#include "websocket/connection.hpp"

namespace kartozweb::sdk {

inline constexpr std::chrono::seconds kMessageWait{10};

Expected<RawMessage> readRawMessage(websocket::Connection& ws,
                                    std::chrono::nanoseconds wait = kMessageWait);
std::error_code writeRawMessage(websocket::Connection& ws, const RawMessage& message);
std::error_code WriteApduResponse(websocket::Connection& ws, std::optional<std::int64_t> id,
                                  const ApduResponse& response);
// An error report ("id" left out when `id` is empty) with "data": null.
std::error_code writeError(websocket::Connection& ws, std::optional<std::int64_t> id,
                           ErrorCode code, std::string message);

}  // namespace kartozweb::sdk
