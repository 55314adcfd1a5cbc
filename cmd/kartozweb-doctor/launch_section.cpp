/*
 * Takes a launch URI through the steps the program would take: the launch checks, parsing the
 * resulting address, choosing a proxy, and connecting. Each of the first two needs the one before,
 * so a refusal there ends the section. After that, a failed proxy choice or TLS probe is reported
 * but does not stop the later probes. The checks use the configuration passed in, so the verdict
 * matches the values printed earlier in the report.
 */
#include <array>

#include "cmd/kartozweb-doctor/relay_probe.hpp"
#include "cmd/kartozweb-doctor/sections.hpp"
#include "cmd/kartozweb-doctor/tls_probe.hpp"
#include "cmd/kartozweb/launch.hpp"
#include "websocket/proxy_env.hpp"

namespace kartozweb::doctor {
namespace {

// Which launch check a refusal line comes from, by the line's fixed beginning.
std::string_view CheckOf(std::string_view line) {
  // The keys must match the beginnings of the messages that checkLaunch returns; a message
  // reworded there falls through to the general name "launch". No key is the beginning of another,
  // so their order does not matter.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kChecks{{
      {"Expected argument", "argument present"},
      {"Bad URI scheme: ", "scheme prefix"},
      {"Failed to parse URI: ", "URI syntax"},
      {"URI scheme not allowed: ", "allowed schemes"},
      {"URI is not absolute: ", "absolute URI"},
      {"URI host not allowed: ", "allowed host domains"},
      {"URI has user information: ", "no user information"},
      {"URI host is percent-encoded: ", "no percent-encoded host"},
      {"URI port not valid: ", "valid port"},
  }};
  for (const auto& [prefix, check] : kChecks) {
    if (line.starts_with(prefix)) return check;
  }
  return "launch";
}

// Whether a proxy would be used.
bool ReportProxy(Report& report, const websocket::Endpoint& endpoint) {
  // The result has two layers: an error means the setting is unusable, while a value holding an
  // empty optional means that no proxy applies.
  auto proxy = websocket::SelectProxy(endpoint, websocket::ProcessEnvironment());
  if (!proxy) {
    report.Fail("proxy", "the proxy setting cannot be used: " + proxy.error());
    return false;
  }
  if (!proxy->has_value()) {
    report.Line("proxy", "none (direct connection)");
    return false;
  }
  {
    // The first star unwraps the result and the second the optional; both were tested above.
    const websocket::ProxyServer& server = **proxy;
    // Either one alone is enough. Only the fact that there are credentials is printed here, not
    // their values.
    const bool credentials = server.username.has_value() || server.password.has_value();
    report.Line("proxy", server.Describe() + (credentials ? ", with credentials (not shown)" : ""));
  }
  return true;
}

void ReportTls(Report& report, const websocket::Endpoint& endpoint, bool proxied) {
  const std::string where = websocket::JoinHostPort(endpoint.host, endpoint.port);
  report.Line("probe", "direct connection to " + where +
                           (proxied ? " (not through the proxy: a failure here may be the network's, not the relay's)"
                                    : ""));
  auto socket = ConnectTcp(endpoint);
  if (!socket) {
    report.Fail("relay connection", socket.error());
    return;
  }
  // A ws address is done once TCP connects, since there is no certificate to look at.
  if (!endpoint.secure) {
    report.Line("connection", "TCP connection accepted (ws: no TLS to check)");
    return;
  }
  auto tls = ProbeTls(*socket, endpoint);
  if (!tls) {
    report.Fail("relay TLS", tls.error());
    return;
  }
  report.Line("TLS", tls->protocol);
  report.Line("certificate subject", tls->subject);
  report.Line("certificate issuer", tls->issuer);
  report.Line("valid from", tls->not_before);
  report.Line("valid until", tls->not_after);
  // Problems with the chain or the host name are only printed as lines. The check fails on
  // program_failure below, which says whether the program's own connection would be refused.
  report.Line("chain", tls->chain_problem.empty() ? "verified against the trusted roots"
                                                   : "NOT verified: " + tls->chain_problem);
  report.Line("host name", tls->host_problem.empty() ? "matches " + endpoint.host
                                                      : "does NOT match " + endpoint.host + ": " + tls->host_problem);
  if (!tls->program_failure.empty()) {
    report.Fail("relay TLS", "the program's connection would fail: " + tls->program_failure);
  }
}

}  // namespace

void ReportLaunch(Report& report, const std::string& launch_uri, const app::Config& cfg) {
  report.Section("Launch URI");
  report.Line("launch URI", launch_uri);
  // The first element takes the place of the program name, so that the URI sits where a command
  // line would have it.
  auto address = app::checkLaunch({"kartozweb", launch_uri}, cfg);
  if (!address) {
    report.Fail(std::string("launch check: ") + std::string(CheckOf(address.error())),
                "refused; the program would log: " + address.error());
    return;
  }
  report.Line("checks", "passed (prefix, syntax, scheme, absolute, host, user information, port)");
  report.Line("page-channel address", *address);
  auto endpoint = websocket::ParseEndpoint(*address);
  if (!endpoint) {
    report.Fail("page-channel address", "the page channel cannot connect to it: " + endpoint.error());
    return;
  }
  // False covers both no proxy and an unusable setting; the value only decides whether the probe's
  // line warns that it bypasses the proxy.
  const bool proxied = ReportProxy(report, *endpoint);
  ReportTls(report, *endpoint, proxied);
  // Runs even when the direct probe above failed: behind a proxy the direct route may be blocked
  // while the page channel still opens.
  ReportRelayOpening(report, *address);
}

}  // namespace kartozweb::doctor
