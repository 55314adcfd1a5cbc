// A freshly accepted connection up to its upgrade: TLS handshake (when the relay terminates
// TLS), one HTTP request, the routes, the checks before the upgrade, and the refusals.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace kartozweb::relay {

struct ServerState;

enum class Listener {
  Public,   // the channels and /healthz; TLS when the relay terminates it
  Metrics,  // /metrics only, plain HTTP, meant for loopback or a private network
};

void ServeConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state,
                     Listener listener = Listener::Public);

}  // namespace kartozweb::relay
