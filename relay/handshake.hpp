// The opening handshake of a WebSocket, checked by the relay itself before the WebSocket
// layer sees it: a request that layer would refuse gets the relay's own answer (short
// text, the documented form) and never reaches a channel. Pure functions of the header
// values.
#pragma once

#include <optional>
#include <string_view>

namespace kartozweb::relay {

// A header's value when present (the first of several, as the WebSocket layer reads it).
using HeaderValue = std::optional<std::string_view>;

struct HandshakeRequest {
  unsigned http_version = 11;  // 10 or 11
  bool get = true;
  bool host = true;  // a Host header is present
  HeaderValue connection;
  HeaderValue upgrade;
  HeaderValue key;  // Sec-WebSocket-Key
  std::size_t key_count = 0;
  HeaderValue version;  // Sec-WebSocket-Version
};

// Whether the request asks for a WebSocket at all: its Upgrade header names websocket.
// Anything else on a channel path is a plain request (a probe).
bool AsksForWebSocket(HeaderValue upgrade);

struct HandshakeFault {
  int status;  // 400, or 426 for a WebSocket version other than 13
  std::string_view why;
};

// Nothing when the WebSocket layer will accept the request as it is.
std::optional<HandshakeFault> CheckHandshake(const HandshakeRequest& request);

// `token` is one element of the comma-separated list, compared without regard to case.
bool HasToken(std::string_view list, std::string_view token);

}  // namespace kartozweb::relay
