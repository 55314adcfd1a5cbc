/*
 * Starts tinyproxy or microsocks on a loopback port and holds the test until that port answers.
 * Both constructors take the same path: pick the port, put it into a config file or the arguments,
 * start the child with its output in a temporary directory, then call AwaitPort. The URLs need
 * only the stored port.
 */
#include "tests/support/proxies.hpp"

#include <stdexcept>

namespace kartozweb::testing {
namespace {

std::string ProxyUrl(std::string_view scheme, std::string_view userinfo, std::uint16_t port) {
  std::string url = std::string(scheme) + "://";
  if (!userinfo.empty()) url += std::string(userinfo) + "@";
  return url + "127.0.0.1:" + std::to_string(port);
}

void AwaitPort(Process& process, std::uint16_t port, const std::string& what,
               const std::filesystem::path& log) {
  // An answering port is not proof enough: another process may have taken it after FreeTcpPort
  // looked, and then the proxy ends while the port still accepts. Hence the check that the child
  // runs.
  if (!WaitForTcpPort(port, std::chrono::seconds(20)) || !process.Running()) {
    throw std::runtime_error(what + " did not start: " + ReadFile(log));
  }
}

}  // namespace

Tinyproxy::Tinyproxy(Options options) : port_(FreeTcpPort()) {
  std::string config =
      "Port " + std::to_string(port_) +
      "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 20\n";
  if (options.basic_auth)
    config += "BasicAuth " + options.basic_auth->user + " " + options.basic_auth->password + "\n";
  for (std::uint16_t p : options.connect_ports) config += "ConnectPort " + std::to_string(p) + "\n";
  WriteFile(dir_.path() / "tinyproxy.conf", config);
  // -d keeps tinyproxy in the foreground, so the PID held here is the proxy's own and Stop()
  // reaches it.
  process_ = Process::Start({"tinyproxy", "-d", "-c", (dir_.path() / "tinyproxy.conf").string()},
                            Process::Options{{}, (dir_.path() / "tinyproxy.log").string(), {}});
  AwaitPort(process_, port_, "tinyproxy", dir_.path() / "tinyproxy.log");
}

Tinyproxy::~Tinyproxy() { process_.Stop(); }

std::string Tinyproxy::Url(std::string_view userinfo) const {
  return ProxyUrl("http", userinfo, port_);
}

std::string Tinyproxy::Log() const { return ReadFile(dir_.path() / "tinyproxy.log"); }

Microsocks::Microsocks(std::optional<ProxyCredentials> credentials) : port_(FreeTcpPort()) {
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  // User and password go in together; microsocks demands a login only when it has them.
  if (credentials) argv.insert(argv.end(), {"-u", credentials->user, "-P", credentials->password});
  process_ =
      Process::Start(argv, Process::Options{{}, (dir_.path() / "microsocks.log").string(), {}});
  AwaitPort(process_, port_, "microsocks", dir_.path() / "microsocks.log");
}

Microsocks::~Microsocks() { process_.Stop(); }

std::string Microsocks::Url(std::string_view scheme, std::string_view userinfo) const {
  return ProxyUrl(scheme, userinfo, port_);
}

std::string Microsocks::Log() const { return ReadFile(dir_.path() / "microsocks.log"); }

}  // namespace kartozweb::testing
