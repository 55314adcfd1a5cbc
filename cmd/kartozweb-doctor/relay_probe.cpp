#include "cmd/kartozweb-doctor/relay_probe.hpp"

#include <array>
#include <chrono>

#include "textform/forms.hpp"
#include "websocket/connection.hpp"

namespace kartozweb::doctor {

std::string HintFor(std::string_view failure_text) {
  struct Hint {
    std::string_view marker, also;  // both must occur; `also` may be empty
    std::string_view text;
  };
  // The first match wins, so the more specific come first. Markers are the connection
  // layer's own words, never a bare number that a port or an address could contain.
  static constexpr std::array<Hint, 9> kHints{{
      {"wrong version number", "", "the server does not speak TLS (an http:// server, or the wrong port?)"},
      {"refused CONNECT to ", ": 407 ",
       "the proxy wants credentials: give them in the proxy URL (http://user:password@proxy:port)"},
      {"refused CONNECT to ", "", "the proxy refuses to open a tunnel to this host or port"},
      {"rejected the username and password", "", "the proxy does not accept the credentials in the proxy URL"},
      {"refused the WebSocket handshake", "",
       "the server answered, but not as a WebSocket relay: is the address (host, port, path) right?"},
      {"x509: ", "", "the relay's certificate is not trusted on this machine, has expired or names another host"},
      {"Connection refused", "", "nothing accepts connections there: is the proxy or the relay running, on that port?"},
      {"Host not found", "", "the name does not resolve: check the host name and the DNS settings"},
      {"did not finish within", "",
       "no answer in time: a firewall, a proxy that is needed but not set, or a host that is down"},
  }};
  for (const Hint& hint : kHints) {
    if (failure_text.find(hint.marker) == std::string_view::npos) continue;
    if (!hint.also.empty() && failure_text.find(hint.also) == std::string_view::npos) continue;
    return std::string(hint.text);
  }
  return {};
}

void ReportRelayOpening(Report& report, const std::string& address) {
  websocket::Connection connection;
  const auto start = std::chrono::steady_clock::now();
  // The page channel's own options: the environment's proxy, the program's limits.
  auto failure = connection.Open(address, websocket::Options{});
  const std::string took = textform::Duration(std::chrono::steady_clock::now() - start);
  if (!failure) {
    report.Line("page channel", "opened as the program opens it (proxy, TLS, WebSocket handshake) in " + took);
    connection.CloseNetwork();
    return;
  }
  report.Fail("page channel", "failed after " + took + "; the program would log: Failed to create proxy client: " +
                                  failure->text);
  if (std::string hint = HintFor(failure->text); !hint.empty()) report.Note("hint: " + hint);
}

}  // namespace kartozweb::doctor
