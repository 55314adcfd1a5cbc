// Tunnels through proxies over an open TCP connection to the proxy (internal to the
// package). Each gives nothing once the proxy relays bytes to the endpoint, or a
// ConnectFailed failure that names the proxy (without credentials) and its answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>

#include "websocket/endpoint.hpp"
#include "websocket/failure.hpp"
#include "websocket/proxy_env.hpp"

namespace kartozweb::websocket::detail {

// HTTP CONNECT, with Basic credentials when the proxy URL has user information.
boost::asio::awaitable<std::optional<Failure>> OpenHttpTunnel(boost::beast::tcp_stream& tcp,
                                                              const ProxyServer& proxy,
                                                              const Endpoint& endpoint);

// SOCKS5 CONNECT with the host name (RFC 1928), username and password (RFC 1929) when the
// proxy URL has user information.
boost::asio::awaitable<std::optional<Failure>> OpenSocksTunnel(boost::beast::tcp_stream& tcp,
                                                               const ProxyServer& proxy,
                                                               const Endpoint& endpoint);

}  // namespace kartozweb::websocket::detail
