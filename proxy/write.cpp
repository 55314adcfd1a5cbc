/*
 * Both writers encode their message first and then share one helper, which logs the connection's
 * own failure text and reduces it to Error::Websocket, so a caller learns that a write failed and
 * the log says why.
 */
#include "proxy/write.hpp"

#include "logging/logger.hpp"

namespace kartozweb::proxy {
namespace {

std::error_code WriteText(websocket::Connection& ws, const std::string& text) {
  if (auto failure = ws.WriteText(text)) {
    logging::Log("proxy: failed to write message: ", failure->text);
    return Error::Websocket;
  }
  return {};
}

}  // namespace

std::error_code writeNotification(websocket::Connection& ws, std::string_view method,
                                  std::string_view params_json) {
  return WriteText(ws, EncodeNotification(method, params_json));
}

std::error_code writeResponse(websocket::Connection& ws, std::uint64_t id,
                              const EndpointResponse& result) {
  return WriteText(ws, EncodeResponse(id, result));
}

}  // namespace kartozweb::proxy
