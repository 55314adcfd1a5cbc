// Writing one page-channel message on a connection; a failure is logged here.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "proxy/protocol.hpp"
#include "websocket/connection.hpp"

namespace kartozweb::proxy {

// Each gives nothing or Error::Websocket. Encoding cannot fail: every value we write is a
// string, a number, a boolean or JSON text that was validated when it was read.
std::error_code writeNotification(websocket::Connection& ws, std::string_view method,
                                  std::string_view params_json);
std::error_code writeResponse(websocket::Connection& ws, std::uint64_t id,
                              const EndpointResponse& result);

}  // namespace kartozweb::proxy
