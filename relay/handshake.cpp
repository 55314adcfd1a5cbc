/*
 * Decides from header values alone whether a request is an acceptable WebSocket opening handshake.
 * CheckHandshake tests in a fixed order and returns the first fault with its HTTP status, or
 * nothing. HasToken does the list matching for it and for AsksForWebSocket, which tells an upgrade
 * from a plain request.
 */
#include "relay/handshake.hpp"

#include <algorithm>

#include "textform/ascii.hpp"

namespace kartozweb::relay {
namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// 16 bytes in base64: 22 characters, the last of which carries 2 bits only, and "==".
bool IsWebSocketKey(std::string_view key) {
  key = textform::Trim(key);
  if (key.size() != 24 || !key.ends_with("==")) return false;
  if (!std::all_of(key.begin(), key.begin() + 22, IsBase64Char)) return false;
  // The 22nd character must have its four low bits clear: A, Q, g and w stand for 0, 16, 32 and
  // 48.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

}  // namespace

bool HasToken(std::string_view list, std::string_view token) {
  while (true) {
    std::size_t comma = list.find(',');
    // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second "Upgrade".
    if (textform::EqualsIgnoringAsciiCase(textform::Trim(list.substr(0, comma)), token))
      return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool AsksForWebSocket(HeaderValue upgrade) { return upgrade && HasToken(*upgrade, "websocket"); }

std::optional<HandshakeFault> CheckHandshake(const HandshakeRequest& request) {
  if (request.http_version != 11) return HandshakeFault{400, "WebSocket needs HTTP/1.1"};
  if (!request.get) return HandshakeFault{400, "WebSocket needs GET"};
  if (!request.host) return HandshakeFault{400, "no Host"};
  if (!request.connection || !HasToken(*request.connection, "upgrade")) {
    return HandshakeFault{400, "Connection does not say upgrade"};
  }
  if (!AsksForWebSocket(request.upgrade))
    return HandshakeFault{400, "Upgrade does not say websocket"};
  // The count is tested first because key is dereferenced without a check of its own; the caller
  // must fill both from the same request.
  if (request.key_count != 1 || !IsWebSocketKey(*request.key))
    return HandshakeFault{400, "bad Sec-WebSocket-Key"};
  if (!request.version || textform::Trim(*request.version) != "13")
    return HandshakeFault{426, "WebSocket version 13 only"};
  return std::nullopt;
}

}  // namespace kartozweb::relay
