// Test aid: one of the scripted Python peers of tests/tools (ws_peer.py, raw_peer.py) run
// as a child of the test, with its own temporary directory for the ready file, the record
// file and its output, on a loopback port the peer chose and announced. Waits wake on the
// peer's writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/peer_records.hpp"
#include "tests/support/process.hpp"

namespace kartozweb::testing {

class PeerProcess {
 public:
  // Starts /usr/bin/python3 tests/tools/<script> with --port 0, --ready-file, --record and
  // `args`; returns once the peer accepts connections (it renames its ready file into
  // place). Throws std::runtime_error naming the script when it does not start.
  PeerProcess(const std::string& script, const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT/path", or "wss://localhost:PORT/path" with TLS (the name the
  // test certificates are for).
  std::string Url(bool tls, std::string_view path) const;

  std::vector<WsRecord> Records() const;
  // Waits until `done` holds for the records so far; false when it still fails after the
  // timeout, or once the peer has ended.
  bool WaitForRecords(const std::function<bool(const std::vector<WsRecord>&)>& done,
                      std::chrono::milliseconds timeout) const;
  // The first record of this event; nullopt when none came within the timeout.
  std::optional<WsRecord> WaitFor(std::string_view event, std::chrono::milliseconds timeout) const;
  // The peer's own output, for failure messages.
  std::string Log() const;

  // The peer's exit status, or -1 if it still runs after the timeout.
  int WaitExit(std::chrono::milliseconds timeout) { return process_.WaitFor(timeout); }
  // Ends the peer now (SIGTERM); its exit status.
  int Stop() { return process_.Stop(); }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  Process process_;
};

}  // namespace kartozweb::testing
