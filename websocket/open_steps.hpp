// The steps of opening a connection, for a caller that wants to show them one by one (the
// diagnostics tool). The program itself sets no observer: then nothing is timed or built.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "websocket/failure.hpp"

namespace kartozweb::websocket {

enum class OpenStep {
  Lookup,       // name lookup of the proxy's host, or of the server's when direct
  Connect,      // TCP connection to the proxy, or to the server when direct
  HttpTunnel,   // HTTP CONNECT through the proxy to the server
  SocksTunnel,  // SOCKS5 CONNECT through the proxy to the server
  Tls,          // TLS handshake with the server, certificate check included
  Handshake,    // the WebSocket opening handshake
  Probe,        // instead of the handshake, a plain GET of the same target (Connection::Probe)
};

struct OpenStepReport {
  OpenStep step = OpenStep::Lookup;
  // Lookup: the host name; Connect: its host:port. HttpTunnel, SocksTunnel: the proxy's
  // host:port. Tls, Handshake, Probe: the server's host:port.
  std::string peer;
  bool to_proxy = false;           // the peer is the proxy (always so for the tunnels)
  std::optional<Failure> failure;  // nothing when the step succeeded; else what Open returns
  std::chrono::nanoseconds took{};
};

// Called once for each step that was begun, in order, a failed step last. It runs on the
// thread that runs the opening, inside it: it must return promptly and must not call the
// Connection.
using OpenObserver = std::function<void(const OpenStepReport&)>;

}  // namespace kartozweb::websocket
