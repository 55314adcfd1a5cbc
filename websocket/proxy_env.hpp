// Which proxy, if any, a connection goes through, decided from the conventional
// environment variables. Pure: the environment is passed in, so it can be tested.
//
// Variables, each read in upper case first and then in lower case (the first that is set
// and not empty wins):
//   wss: HTTPS_PROXY, then HTTP_PROXY;  ws: HTTP_PROXY;  both: NO_PROXY.
// A proxy value without "scheme://" is an http proxy. Schemes: http (tunnel with
// CONNECT, default port 80), socks5 and socks5h (default port 1080). Both SOCKS forms
// hand the host name to the proxy, which resolves it: the host that was allowed is the
// one the proxy connects to, and local DNS is not consulted.
//
// NO_PROXY: comma-separated entries, blanks around them ignored, letter case ignored.
//   "*"                  bypasses the proxy for every host
//   "10.0.0.0/8", "::1/128"   CIDR ranges, for hosts given as IP literals
//   "127.0.0.1", "[::1]:8443" IP literals, optionally with a port
//   "example.com"        that host and every host below it
//   ".example.com", "*.example.com"   only the hosts below it
//   any host entry may end in ":port"; it then matches that port only.
// Loopback hosts get no special treatment: only NO_PROXY exempts them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/expected.hpp"
#include "websocket/endpoint.hpp"

namespace kartozweb::websocket {

// Looks a variable up; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Environment ProcessEnvironment();

struct ProxyServer {
  enum class Kind { Http, Socks5, Socks5h };
  Kind kind = Kind::Http;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  // Percent-decoded user information of the proxy URL; never logged.
  std::optional<std::string> username;
  std::optional<std::string> password;

  // "proxy 127.0.0.1:18888" or "SOCKS5 proxy [::1]:1080": for error texts, without
  // credentials.
  std::string Describe() const;
};

// The proxy for `endpoint` and where that choice came from, for a reader who must find the
// setting that made it; or why the proxy variable cannot be used.
struct ProxyChoice {
  std::optional<ProxyServer> server;  // nullopt: a direct connection
  std::string variable;  // the proxy variable that was set ("HTTPS_PROXY"); empty when none
  std::string no_proxy_variable;  // "NO_PROXY" or "no_proxy" when set, else empty
  std::string no_proxy;           // its value
  bool bypassed = false;          // set, and NO_PROXY exempts the endpoint
};
Expected<ProxyChoice, std::string> ChooseProxy(const Endpoint& endpoint, const Environment& env);

// The proxy for `endpoint`, nullopt for a direct connection, or why the proxy variable
// cannot be used (the text shows the proxy without its credentials).
Expected<std::optional<ProxyServer>, std::string> SelectProxy(const Endpoint& endpoint,
                                                              const Environment& env);

// Whether NO_PROXY's value exempts `host` (IPv6 without brackets) on `port`.
bool BypassesProxy(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace kartozweb::websocket
