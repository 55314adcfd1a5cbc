// What the scripted Python peers (tests/tools/ws_peer.py, raw_peer.py, relay_client.py)
// write to their record file, one JSON object a line, read back for the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kartozweb::testing {

// One line of the record file.
struct WsRecord {
  std::string event;   // connected, message, close, closed, pong, timeout, done
  std::string type;    // message: "text" or "binary"
  std::string data;    // message: the bytes (binary decoded from hex); pong: ping data; http: body
  int code = 0;        // close, closed; refused, http: the HTTP status
  std::string reason;  // close
  std::string path;    // connected: target of the opening handshake
  std::optional<std::string> subprotocol;  // connected
  std::string
      cert_sha256;  // connected (relay_client.py over TLS): the server certificate's SHA-256, hex
  std::vector<std::pair<std::string, std::string>> headers;  // connected: as received
  double time = 0;                                           // seconds since the epoch

  // connected: the value of a request header (name compared without letter case).
  std::optional<std::string> Header(std::string_view name) const;
};

// The records of a peer's record file, in order (raw_peer.py writes the same form).
std::vector<WsRecord> ReadWsRecords(const std::filesystem::path& path);

}  // namespace kartozweb::testing
