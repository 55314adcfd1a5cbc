/*
 * Follows one launch URI the way the program would: the launch checks, the page-channel address,
 * the proxy choice, a direct TCP and TLS probe, and the relay opening. The URI is either given to
 * ReportLaunch or found in the log by ReportLastLaunch, which then calls it. A refused URI or an
 * address that cannot be parsed ends the section, because the later steps need an endpoint. A
 * failed probe does not end it.
 */
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "cmd/kartozweb-doctor/last_launch.hpp"
#include "cmd/kartozweb-doctor/relay_probe.hpp"
#include "cmd/kartozweb-doctor/sections.hpp"
#include "cmd/kartozweb-doctor/tls_probe.hpp"
#include "cmd/kartozweb/dirs.hpp"
#include "cmd/kartozweb/launch.hpp"
#include "textform/concat.hpp"
#include "websocket/proxy_env.hpp"

namespace kartozweb::doctor {
namespace {

// Which launch check a refusal line comes from, by the line's fixed beginning.
std::string_view CheckOf(std::string_view line) {
  // These beginnings must agree with the refusal texts of app::CheckLaunch. If one is reworded
  // there, its refusal is still reported, but under the general name "launch". No entry is the
  // beginning of another, so their order does not matter.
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

// Which proxy would be used, and which setting decided it.
ProbeContext ReportProxy(Report& report, const websocket::Endpoint& endpoint) {
  // The returns for a direct connection, and the one for an unusable setting, leave this as
  // constructed; `proxied` is set only at the end, once a proxy really applies.
  ProbeContext context;
  auto choice = websocket::ChooseProxy(endpoint, websocket::ProcessEnvironment());
  if (!choice) {
    report.Fail("proxy", "the proxy setting cannot be used: " + choice.error());
    return context;
  }
  // Shows the variable under the name it was found by, with its value, as in NO_PROXY="localhost".
  // It stays empty when no such variable is set, which the last line of the report tests.
  const std::string no_proxy =
      choice->no_proxy_variable.empty()
          ? std::string()
          : textform::Concat(choice->no_proxy_variable, "=\"", choice->no_proxy, "\"");
  if (choice->variable.empty()) {
    report.Line("proxy", endpoint.secure
                             ? "none (direct connection): neither HTTPS_PROXY nor HTTP_PROXY is set"
                             : "none (direct connection): HTTP_PROXY is not set");
    return context;
  }
  // A proxy is configured here, but this host is exempt. Both variables are named, since either
  // could be the one to change.
  if (choice->bypassed) {
    report.Line("proxy", textform::Concat("none (direct connection): ", choice->variable,
                                          " is set, but ", no_proxy, " exempts ", endpoint.host));
    return context;
  }
  // The server is dereferenced without a test, so this must stay below the returns for no proxy
  // and for a bypassed one.
  const websocket::ProxyServer& server = *choice->server;
  // Either a user name or a password alone counts. The text added for them says only that they
  // exist.
  const bool credentials = server.username.has_value() || server.password.has_value();
  report.Line("proxy", textform::Concat(server.Describe(),
                                        credentials ? ", with credentials (not shown)" : "",
                                        " (from ", choice->variable, ")"));
  report.Line("NO_PROXY", no_proxy.empty() ? "not set (a host listed there would bypass the proxy)"
                                           : no_proxy + ": does not exempt " + endpoint.host);
  context.proxied = true;
  return context;
}

// Where the trusted roots come from: OpenSSL reads the file and the directory that
// SSL_CERT_FILE and SSL_CERT_DIR name, else the system's.
void ReportTrustedRoots(Report& report) {
  // Names the variable when it decides the path and otherwise marks the path as the system's, so a
  // forgotten setting stands out. The file and the directory are looked up separately, and one may
  // be overridden without the other.
  const auto source = [](const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    return set != nullptr && *set != '\0' ? textform::Concat(set, " (from ", variable, ")")
                                          : textform::Concat(fallback, " (the system's)");
  };
  report.Line(
      "trusted roots",
      textform::Concat(
          "file ", source(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          ", directory ", source(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())));
}

void ReportTls(Report& report, const websocket::Endpoint& endpoint, bool proxied) {
  // Plain ws has no certificate to verify, so the roots would mean nothing there.
  if (endpoint.secure) ReportTrustedRoots(report);
  const std::string where = websocket::JoinHostPort(endpoint.host, endpoint.port);
  report.Line(
      "probe",
      "direct connection to " + where +
          (proxied
               ? " (not through the proxy: a failure here may be the network's, not the relay's)"
               : ""));
  auto socket = ConnectTcp(endpoint);
  if (!socket) {
    report.Fail("relay connection", socket.error());
    return;
  }
  if (!endpoint.secure) {
    report.Line("connection", "TCP connection accepted (ws: no TLS to check)");
    return;
  }
  auto tls = ProbeTls(*socket, endpoint);
  // An error here means that the probe has no certificate details to show. A certificate that
  // fails verification still comes back as a result, with the problem in its text fields.
  if (!tls) {
    report.Fail("relay TLS", tls.error());
    return;
  }
  report.Line("TLS", tls->protocol);
  report.Line("certificate subject", tls->subject);
  report.Line("certificate issuer", tls->issuer);
  report.Line("valid from", tls->not_before);
  report.Line("valid until", tls->not_after);
  report.Line("chain", tls->chain_problem.empty() ? "verified against the trusted roots"
                                                  : "NOT verified: " + tls->chain_problem);
  report.Line("host name", tls->host_problem.empty()
                               ? "matches " + endpoint.host
                               : "does NOT match " + endpoint.host + ": " + tls->host_problem);
  // The chain and host lines above only describe. What counts as a failure is the program's own
  // outcome, so a problem is not reported as failed twice.
  if (!tls->program_failure.empty()) {
    report.Fail("relay TLS", "the program's connection would fail: " + tls->program_failure);
  }
}

}  // namespace

void ReportLastLaunch(Report& report, const Locations& where, const app::Config& cfg) {
  const std::string log_path = app::JoinPath({where.data_dir, "log.txt"});
  auto log = ReadReadOnly(log_path);
  // A log that cannot be read and a log without a matching launch are treated alike: both lead to
  // the request for an address. The prefix comes from the configuration in effect, so launches
  // logged under another prefix are not found.
  std::optional<LoggedLaunch> last = log ? LastLaunch(*log, cfg.scheme_prefix) : std::nullopt;
  if (!last) {
    report.Section("Launch URI");
    report.Line("launch URI", "none given, and no launch in " + log_path +
                                  ": to check the relay, give the address the page uses "
                                  "(kartozweb-doctor 'kartoz:wss://…')");
    return;
  }
  ReportLaunch(report, last->uri, cfg, "the last launch in " + log_path + ", at " + last->when);
}

void ReportLaunch(Report& report, const std::string& launch_uri, const app::Config& cfg,
                  const std::string& origin) {
  report.Section("Launch URI");
  report.Line("launch URI", origin.empty() ? launch_uri : launch_uri + " (" + origin + ")");
  // The list has the shape of a command line: the program's name first, then the URI as its
  // argument. Using the program's own check keeps the reported refusal the same as the one it
  // would log.
  auto address = app::CheckLaunch({"kartozweb", launch_uri}, cfg);
  if (!address) {
    report.Fail(std::string("launch check: ") + std::string(CheckOf(address.error())),
                "refused; the program would log: " + address.error());
    return;
  }
  report.Line("checks", "passed (prefix, syntax, scheme, absolute, host, user information, port)");
  report.Line("page-channel address", *address);
  // Passing the launch checks does not guarantee an address that the page channel can use, so this
  // parse has its own failure.
  auto endpoint = websocket::ParseEndpoint(*address);
  if (!endpoint) {
    report.Fail("page-channel address",
                "the page channel cannot connect to it: " + endpoint.error());
    return;
  }
  // The proxy choice comes first because both steps below depend on it: the TLS probe goes direct
  // in either case and uses it to word its warning, and the relay opening takes the whole context.
  const ProbeContext context = ReportProxy(report, *endpoint);
  ReportTls(report, *endpoint, context.proxied);
  // Runs even if the TLS probe failed: behind a proxy, the direct connection may be blocked while
  // the relay can still be reached.
  ReportRelayOpening(report, *address, context);
}

}  // namespace kartozweb::doctor
