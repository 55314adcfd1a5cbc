#include "cmd/kartozweb-doctor/relay_probe.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "cmd/kartozweb/startup.hpp"
#include "textform/concat.hpp"
#include "textform/forms.hpp"
#include "websocket/connection.hpp"
#include "websocket/endpoint.hpp"

namespace kartozweb::doctor {

std::string HintFor(std::string_view failure_text, const ProbeContext& context) {
  struct Hint {
    std::string_view marker, also;     // both must occur; `also` may be empty
    std::string_view direct, proxied;  // the hint without and with a proxy in the way
  };
  // The first match wins, so the more specific come first. Markers are the connection
  // layer's own words, never a bare number that a port or an address could contain.
  static constexpr std::array<Hint, 9> kHints{{
      {"wrong version number", "",
       "the server does not speak TLS (an http:// server, or the wrong port?)", ""},
      {"refused CONNECT to ", ": 407 ", "",
       "the proxy wants credentials: give them in the proxy URL (http://user:password@proxy:port)"},
      {"refused CONNECT to ", "", "", "the proxy refuses to open a tunnel to this host or port"},
      {"rejected the username and password", "", "",
       "the proxy does not accept the credentials in the proxy URL"},
      {"refused the WebSocket handshake", "",
       "the server answered, but not as a WebSocket relay: is the address (host, port, path) "
       "right?",
       ""},
      {"x509: ", "",
       "the relay's certificate is not trusted on this machine, has expired or names another host",
       ""},
      {"Connection refused", "",
       "nothing accepts connections at the relay's address: is the relay running, on that port?",
       "nothing accepts connections there: is the proxy running, on that port?"},
      {"Host not found", "",
       "the relay's name does not resolve: check the host name and the DNS settings",
       "the proxy's name does not resolve: check the proxy setting and the DNS settings"},
      {"did not finish within", "",
       "no answer in time: a firewall, a proxy that is needed but not set, or a host that is down",
       "no answer in time: the proxy or the relay behind it is down or blocked"},
  }};
  for (const Hint& hint : kHints) {
    if (failure_text.find(hint.marker) == std::string_view::npos) continue;
    if (!hint.also.empty() && failure_text.find(hint.also) == std::string_view::npos) continue;
    const std::string_view text =
        context.proxied && !hint.proxied.empty() ? hint.proxied : hint.direct;
    return std::string(text.empty() ? hint.proxied : text);
  }
  return {};
}

std::string RelayAnswerInWords(unsigned status) {
  switch (status) {
    case 401:
      return "the relay refused the page's token (missing, expired or not its own): reload the "
             "page";
    case 403:
      return "the relay does not allow the page's origin: the site's relay configuration must list "
             "it";
    case 404:
      return "the relay has no channel at this address: is the address (host, port, path) right?";
    case 409:
      return "this channel's helper is already there, or the channel has ended: reload the page "
             "and start again";
    case 410:
      return "the page's request expired: reload the page, click again and answer the browser's "
             "prompt at once";
    case 503:
      return "the relay is full or restarting: try again in a minute; if it lasts, tell the site's "
             "operator";
    default: return {};
  }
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
    case OpenStep::Lookup:
      return "name lookup of " + proxy + (step.to_proxy ? "host " : "") + step.peer;
    case OpenStep::Connect: return "TCP connect to " + proxy + step.peer;
    case OpenStep::HttpTunnel: return "HTTP proxy CONNECT via " + step.peer;
    case OpenStep::SocksTunnel: return "SOCKS5 proxy CONNECT via " + step.peer;
    case OpenStep::Tls: return "TLS handshake with " + step.peer;
    case OpenStep::Handshake: return "WebSocket handshake with " + step.peer;
    case OpenStep::Probe: return "request without upgrade to " + step.peer;
  }
  return "step";
}

// The program's log calls the page channel its "proxy client"; a reader of the report
// should not have to know that.
constexpr std::string_view kPageChannelWords =
    "in other words: the page channel, the program's connection to the relay, could not be opened";

// A server's words as the report can show them: printable text as it is, anything that
// could drive the terminal escaped.
std::string Shown(std::string_view text) {
  std::string quoted = textform::Quote(text);
  return quoted.size() == text.size() + 2 ? std::string(text) : quoted;
}

// The relay's answer: 426 is how a relay says it would take the helper now.
void ReportAnswer(Report& report, const websocket::HttpAnswer& answer, const std::string& address,
                  const std::string& took) {
  const std::string said = answer.body.empty()
                               ? std::string()
                               : textform::Concat(" (", textform::Quote(answer.body), ")");
  const std::string reason = Shown(answer.reason);
  const std::string status = textform::Concat("HTTP ", answer.status, " ", reason, said);
  if (answer.status == 426) {
    report.Line("relay's answer", status + ": it would take the helper on this channel now");
    report.Line("page channel", "reachable the way the program reaches it, in " + took +
                                    "; nothing was joined, so a page waiting there saw nothing");
    return;
  }
  report.Line("relay's answer", status);
  auto endpoint = websocket::ParseEndpoint(address);
  const std::string where =
      endpoint ? websocket::JoinHostPort(endpoint->host, endpoint->port) : address;
  const std::string words = RelayAnswerInWords(answer.status);
  // The failure Open would give for this answer, so that the line is the program's own.
  websocket::Failure refused =
      websocket::MakeFailure(websocket::Error::ConnectFailed,
                             websocket::RefusedHandshakeText(where, answer.status, reason));
  refused.http_status = answer.status;
  report.Fail(
      "page channel",
      textform::Concat(words.empty() ? "the server answered, but not as a kartozweb relay" : words,
                       "; the program would log: ", app::kPageChannelFailed,
                       app::PageChannelFailureText(refused)));
  report.Note(kPageChannelWords);
  if (words.empty()) report.Note("hint: is the address (host, port, path) the page's relay?");
}

}  // namespace

void ReportRelayOpening(Report& report, const std::string& address, const ProbeContext& context) {
  websocket::Connection connection;
  // The page channel's own options: the environment's proxy, the program's limits. The
  // steps are gathered on the connection's thread and shown once the probe has returned.
  std::vector<OpenStepReport> steps;
  websocket::Options options;
  options.observe_opening = [&steps](const OpenStepReport& step) { steps.push_back(step); };
  const auto start = std::chrono::steady_clock::now();
  auto answer = connection.Probe(address, options);
  const std::string took = Took(std::chrono::steady_clock::now() - start);
  for (const OpenStepReport& step : steps) {
    report.Line(StepName(step), (step.failure ? "FAILED after " : "ok, ") + Took(step.took));
  }
  if (answer) {
    ReportAnswer(report, *answer, address, took);
    return;
  }
  // Without a failed step the opening ended before it reached the network (the proxy
  // setting, the address).
  const bool step_failed = !steps.empty() && steps.back().failure;
  const std::string where =
      step_failed ? StepName(steps.back()) + " failed" : "failed before connecting";
  report.Fail("page channel", textform::Concat(where, " after ", took,
                                               "; the program would log: ", app::kPageChannelFailed,
                                               app::PageChannelFailureText(answer.error())));
  report.Note(kPageChannelWords);
  if (std::string hint = HintFor(answer.error().text, context); !hint.empty())
    report.Note("hint: " + hint);
}

}  // namespace kartozweb::doctor
