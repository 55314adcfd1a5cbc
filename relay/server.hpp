// The relay server: the listening socket, the signals, the one event-loop thread every
// connection and channel runs on. Beast stays behind this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/expected.hpp"
#include "relay/config.hpp"

namespace kartozweb::relay {

class Server {
 public:
  // Reads the secrets and the TLS files and opens the listening socket. The error text says
  // what failed and with what.
  static Expected<std::unique_ptr<Server>, std::string> Create(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually listened on (the configured one, or the one chosen for port 0).
  std::uint16_t port() const;

  // Serves until SIGTERM or SIGINT. SIGTERM first drains: new channels are refused with 503
  // while the open ones go on, until they have all finished, drain_timeout_seconds have
  // passed or a second SIGTERM (or SIGINT) comes. Then (at once for SIGINT) every socket
  // left is closed ("going away") and Run returns within a few seconds. SIGHUP reloads the
  // certificate, key and secrets.
  void Run();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What --check-config does: the configuration's files, read as Create would read them.
Expected<std::vector<std::string>, std::string> CheckFiles(const Config& config);

}  // namespace kartozweb::relay
