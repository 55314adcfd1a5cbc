// Test aid: tests/tools/raw_peer.py, a frame-exact WebSocket (or bare TCP) server that
// misbehaves on purpose: it answers nothing it is not told to (no close echo, no TLS
// close_notify), holds TCP open, drips bytes, or offers only old TLS.
//
//   RawPeer peer(RawScript().Handshake().Close(1001).Hold(20), RawPeerOptions().Tls());
//   ... connect to peer.Url() ...
//   auto end = peer.WaitFor("gone");    // the client closed its socket ("held": it did not)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/peer_process.hpp"

namespace kartozweb::testing {

class RawScript {
 public:
  RawScript& Handshake();  // TLS if the peer has a certificate, then the opening handshake
  RawScript& Tls();        // only the TLS handshake
  RawScript& Recv(double timeout_seconds = 10);
  RawScript& SendText(std::string_view text);
  RawScript& SendSize(std::size_t size);
  // Bytes as they are (through TLS, if any): broken frames, a header without its payload.
  RawScript& SendRaw(std::string_view bytes);
  // The header of a text frame announcing `size` bytes, and nothing of the payload.
  RawScript& SendHeaderOnly(std::uint16_t size);
  RawScript& Close(int code);
  // Reads and drops everything, answers nothing and keeps TCP open: "ended" at the
  // client's end of file, "gone" once its socket is closed for good, "held" when the time
  // is over first.
  RawScript& Hold(double seconds);
  // Reads nothing at all for that long, so that the client's writes fill the buffers.
  RawScript& Stall(double seconds);
  // `first` onto TCP one byte per interval, then `repeat` over and over, until the client
  // ends TCP.
  RawScript& Drip(std::string_view first, std::string_view repeat, double interval_seconds = 1.0);

  std::string Json() const;

 private:
  std::vector<std::string> steps_;
};

struct RawPeerOptions {
  bool tls = false;            // with TlsFiles' server certificate unless cert is set
  std::string cert, key;       // another certificate (implies tls)
  std::string tls_max;         // "1.1": offer nothing newer
  bool weak_security = false;  // accept keys below security level 2 on the server's side
  std::vector<std::string> subprotocols;

  RawPeerOptions& Tls() { return tls = true, *this; }
  RawPeerOptions& Certificate(std::string cert_file, std::string key_file) {
    cert = std::move(cert_file);
    key = std::move(key_file);
    return Tls();
  }
  RawPeerOptions& TlsMax(std::string version) { return tls_max = std::move(version), Tls(); }
  RawPeerOptions& WeakSecurity() { return weak_security = true, *this; }
  RawPeerOptions& Subprotocols(std::vector<std::string> names) {
    return subprotocols = std::move(names), *this;
  }
};

class RawPeer {
 public:
  // Starts the peer and waits until it accepts connections; throws std::runtime_error
  // when it does not start.
  explicit RawPeer(const RawScript& script, RawPeerOptions options = {});
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return peer_.port(); }
  // "ws://127.0.0.1:PORT/path", or "wss://localhost:PORT/path" with TLS.
  std::string Url(std::string_view path = "/") const { return peer_.Url(tls_, path); }
  std::vector<WsRecord> Records() const { return peer_.Records(); }
  // The first record of this event; nullopt when none came within the timeout.
  std::optional<WsRecord> WaitFor(
      std::string_view event, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return peer_.WaitFor(event, timeout);
  }
  std::string Log() const { return peer_.Log(); }

 private:
  bool tls_;
  PeerProcess peer_;
};

// Accepts TCP connections into its backlog and never answers, never reads, never closes
// them: a server or proxy that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  int fd_ = -1;
};

}  // namespace kartozweb::testing
