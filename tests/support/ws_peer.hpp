// Test aid: tests/tools/ws_peer.py, a scriptable WebSocket server on a free loopback port,
// started by the test and ended by it. What the peer received is read back as records.
//
//   WsScript script;
//   script.SendText("hello").Recv().Close(1000);
//   WsPeer peer(script, WsPeerOptions().Tls());
//   ... connect to peer.Url("/path") ...
//   peer.WaitExit();
//   EXPECT_EQ(peer.Messages()[0].data, "reply");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/peer_process.hpp"
#include "tests/support/peer_records.hpp"

namespace kartozweb::testing {

// The peer's steps, one call per step (see ws_peer.py for what each does).
class WsScript {
 public:
  WsScript& SendText(std::string_view text);
  WsScript& SendBinary(std::string_view bytes);
  WsScript& SendSize(std::size_t size, bool binary = false);  // "aaa..." of that size
  WsScript& SendRaw(std::string_view bytes);                  // written as is: broken frames
  WsScript& Recv(double timeout_seconds = 10);
  WsScript& RecvUntil(std::string_view contains, double timeout_seconds = 10);
  WsScript& Ping(std::string_view data, double timeout_seconds = 10);
  WsScript& Close(int code, std::string_view reason = "");
  WsScript& CloseEmpty(double timeout_seconds = 10);
  WsScript& Drop();
  WsScript& Sleep(double seconds);
  WsScript& WaitClose(double timeout_seconds = 10);
  WsScript& Serve(bool echo = true);
  // Waits until `path` exists: the test says when the peer may go on.
  WsScript& WaitFile(std::string_view path, double timeout_seconds = 30);

  std::string Json() const;  // the JSON list ws_peer.py reads

 private:
  WsScript& Add(std::string step);
  std::vector<std::string> steps_;
};

// How the peer serves: WsPeerOptions().Tls().Subprotocols({"kartoz1.1"}).
struct WsPeerOptions {
  bool tls = false;        // wss with TlsFiles' server certificate unless cert is set
  std::string cert, key;   // another certificate (implies tls)
  bool tls_alert = false;  // demand a client certificate: the TLS handshake ends in an alert
  bool plain = false;      // answer like a plain HTTP server, no WebSocket, no TLS
  std::vector<std::string> subprotocols;  // selected when offered
  std::string force_subprotocol;          // answered whatever was offered
  std::optional<std::size_t> max_size;
  std::optional<int> refuse_status;  // answer the opening handshake with this HTTP status
  std::string refuse_body;           // ... and this body; the peer's own when empty
  int connections = 1;               // scripts to run before exiting

  WsPeerOptions& Tls() { return tls = true, *this; }
  WsPeerOptions& Certificate(std::string cert_file, std::string key_file) {
    cert = std::move(cert_file);
    key = std::move(key_file);
    return Tls();
  }
  WsPeerOptions& TlsAlert() { return tls_alert = true, Tls(); }
  WsPeerOptions& Plain() { return plain = true, *this; }
  WsPeerOptions& Subprotocols(std::vector<std::string> names) {
    return subprotocols = std::move(names), *this;
  }
  WsPeerOptions& ForceSubprotocol(std::string name) {
    return force_subprotocol = std::move(name), *this;
  }
  WsPeerOptions& MaxSize(std::size_t bytes) { return max_size = bytes, *this; }
  WsPeerOptions& RefuseStatus(int status, std::string body = {}) {
    refuse_body = std::move(body);
    return refuse_status = status, *this;
  }
  WsPeerOptions& Connections(int count) { return connections = count, *this; }
};

class WsPeer {
 public:
  // Starts the peer and waits until it accepts connections. Throws std::runtime_error
  // when it does not start.
  explicit WsPeer(const WsScript& script, WsPeerOptions options = {});
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  std::uint16_t port() const { return peer_.port(); }
  // "ws://127.0.0.1:PORT/path", or "wss://localhost:PORT/path" with TLS (the name the
  // test certificates are for).
  std::string Url(std::string_view path = "/") const { return peer_.Url(tls_, path); }

  // Waits for the peer to finish its scripts and exit; its exit status, or -1 if it still
  // runs after the timeout.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return peer_.WaitExit(timeout);
  }
  // Ends the peer now (SIGTERM); its exit status.
  int Stop() { return peer_.Stop(); }

  std::vector<WsRecord> Records() const { return peer_.Records(); }
  std::vector<WsRecord> Messages() const;  // only the "message" records
  // Waits until a record of this event exists and returns the first; nullopt after the
  // timeout.
  std::optional<WsRecord> WaitFor(
      std::string_view event, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return peer_.WaitFor(event, timeout);
  }
  // Waits until `done` holds for the records so far; false after the timeout or once the
  // peer has ended without it.
  bool WaitForRecords(const std::function<bool(const std::vector<WsRecord>&)>& done,
                      std::chrono::milliseconds timeout) const {
    return peer_.WaitForRecords(done, timeout);
  }
  // The peer's own output, for failure messages.
  std::string Log() const { return peer_.Log(); }

 private:
  bool tls_;
  PeerProcess peer_;
};

}  // namespace kartozweb::testing
