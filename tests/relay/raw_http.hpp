// Test aid: a raw TCP client for a plain-ws relay on loopback, for what a WebSocket
// library never sends or never shows: handshakes with a header missing, plain requests on
// channel paths, every header of an answer, a close frame with TCP held open after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/unique_fd.hpp"

namespace kartozweb::testing {

struct RawAnswer {
  int status = 0;    // 0: no HTTP answer at all
  std::string head;  // status line and headers
  std::string body;
  // The value of a header (name without regard to case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// A GET of `path` on 127.0.0.1:`port` with `headers` ("Name: value\r\n" each) added to a
// Host header; what came back until the relay closed (10 s at most).
RawAnswer RawRequest(std::uint16_t port, std::string_view path, std::string_view headers);

// The request header lines of a WebSocket handshake, without the Sec-WebSocket-Key.
std::string UpgradeHeaders();
inline constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// A TCP connection that sends nothing at all.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  // Waits until the relay has ended TCP (end of file or reset); false after the timeout.
  bool WaitEnd(std::chrono::milliseconds timeout);

 private:
  files::UniqueFd fd_;
};

// A WebSocket client end made of bare bytes: it sends a close frame and then holds TCP.
class RawWebSocket {
 public:
  // Connects and completes the handshake for `path`; `headers` are added to it. Throws
  // std::runtime_error when the relay does not answer 101.
  RawWebSocket(std::uint16_t port, std::string_view path, std::string_view headers = {});

  void SendClose(std::uint16_t code);
  // Waits for a close frame from the relay; its code, or nullopt when none came in time.
  std::optional<std::uint16_t> WaitClose(std::chrono::milliseconds timeout);
  // Waits until the relay has ended TCP (end of file or reset); false after the timeout.
  bool WaitEnd(std::chrono::milliseconds timeout);

 private:
  // Appends what arrives within the timeout to pending_; false at end of file or error.
  bool ReadSome(std::chrono::milliseconds timeout);

  files::UniqueFd fd_;
  std::string pending_;
};

}  // namespace kartozweb::testing
