// Where a ws or wss URL says to connect. The host is taken from the same parsed URL
// component that the launcher's allow-list checks, never re-read from the string, so the
// host that was allowed is the host that is connected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/expected.hpp"

namespace kartozweb::websocket {

struct Endpoint {
  bool secure = false;      // wss
  std::string host;         // name or IP literal, IPv6 without brackets: what is dialled
  bool host_is_ip = false;  // IP literal: no SNI, certificate checked for the address
  std::uint16_t port = 0;   // explicit, or 80 for ws and 443 for wss
  std::string host_header;  // host (and port, when the URL gives one) as written
  std::string target;       // path and query, "/" when the URL has no path
};

// Parses a ws or wss URL (scheme in any letter case). Refuses other schemes, user
// information, a missing host, hosts with characters other than letters, digits, '.' and
// '-' (percent-encoding included; bracketed IPv6 literals are allowed) and ports outside
// 1..65535, empty ones included. The error text never repeats the URL, which may hold
// credentials.
Expected<Endpoint, std::string> ParseEndpoint(std::string_view url);

// "host:port", with brackets around an IPv6 host: for CONNECT and for error texts.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace kartozweb::websocket
