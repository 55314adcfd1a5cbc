#include "cmd/kartozweb-doctor/relay_probe.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "cmd/kartozweb/startup.hpp"
#include "textform/concat.hpp"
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

namespace {

using websocket::OpenStep;
using websocket::OpenStepReport;

// To the microsecond: finer is noise to a support desk.
std::string Took(std::chrono::nanoseconds took) {
  return textform::Duration(std::chrono::duration_cast<std::chrono::microseconds>(took));
}

std::string StepName(const OpenStepReport& step) {
  const std::string proxy = step.to_proxy ? "proxy " : "";
  switch (step.step) {
    case OpenStep::Lookup: return "name lookup of " + proxy + (step.to_proxy ? "host " : "") + step.peer;
    case OpenStep::Connect: return "TCP connect to " + proxy + step.peer;
    case OpenStep::HttpTunnel: return "HTTP proxy CONNECT via " + step.peer;
    case OpenStep::SocksTunnel: return "SOCKS5 proxy CONNECT via " + step.peer;
    case OpenStep::Tls: return "TLS handshake with " + step.peer;
    case OpenStep::Handshake: return "WebSocket handshake with " + step.peer;
  }
  return "step";
}

// The closing handshake the program's peers see when a page channel ends normally.
void ReportClose(Report& report, websocket::Connection& connection) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<websocket::Failure> failure = connection.Close(1000);
  const std::string took = Took(std::chrono::steady_clock::now() - start);
  // The channel opened, which is all the program needs; how the server ends it is shown,
  // not judged.
  report.Line("close with status 1000", failure ? failure->text + ", " + took : "answered by the server, " + took);
}

}  // namespace

void ReportRelayOpening(Report& report, const std::string& address) {
  websocket::Connection connection;
  // The page channel's own options: the environment's proxy, the program's limits. The
  // steps are gathered on the connection's thread and shown once Open has returned.
  std::vector<OpenStepReport> steps;
  websocket::Options options;
  options.observe_opening = [&steps](const OpenStepReport& step) { steps.push_back(step); };
  const auto start = std::chrono::steady_clock::now();
  const std::optional<websocket::Failure> failure = connection.Open(address, options);
  const std::string took = Took(std::chrono::steady_clock::now() - start);
  for (const OpenStepReport& step : steps) {
    report.Line(StepName(step), (step.failure ? "FAILED after " : "ok, ") + Took(step.took));
  }
  if (!failure) {
    ReportClose(report, connection);
    report.Line("page channel", "opened as the program opens it (proxy, TLS, WebSocket handshake) in " + took);
    return;
  }
  // Without a failed step the opening ended before it reached the network (the proxy
  // setting, the address).
  const bool step_failed = !steps.empty() && steps.back().failure;
  const std::string where = step_failed ? StepName(steps.back()) + " failed" : "failed before connecting";
  report.Fail("page channel",
              textform::Concat(where, " after ", took, "; the program would log: ", app::kPageChannelFailed, failure->text));
  if (std::string hint = HintFor(failure->text); !hint.empty()) report.Note("hint: " + hint);
}

}  // namespace kartozweb::doctor
