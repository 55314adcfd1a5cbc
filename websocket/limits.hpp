// How long the connection layer waits on a peer. Every wait of a connection is bounded by
// one of these, or by the read deadline its caller gives (the page channel's 600 s, the
// SAM session's 10 s and 2 s, kept beside their protocols). A peer that stops answering,
// or answers one byte at a time, can hold a connection no longer than this (on the
// caller's thread, than this and an eighth of it: see connection.hpp).
#pragma once

#include <chrono>

namespace kartozweb::websocket {

// Everything before the first message, together: name lookup, TCP connect, the proxy
// tunnel, the TLS handshake and the WebSocket opening handshake.
inline constexpr std::chrono::seconds kOpenLimit{30};
// One whole outgoing message, from the first byte to the last.
inline constexpr std::chrono::seconds kWriteLimit{10};
// From the moment a close frame is received, or ours is written, until the TCP connection
// is closed, whatever the peer does meanwhile.
inline constexpr std::chrono::seconds kCloseLimit{2};

// The limits one connection applies; tests use shorter ones.
struct Limits {
  std::chrono::nanoseconds open = kOpenLimit;
  std::chrono::nanoseconds write = kWriteLimit;
  std::chrono::nanoseconds close = kCloseLimit;
};

}  // namespace kartozweb::websocket
