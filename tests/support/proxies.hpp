// Test aids: real proxies on free loopback ports, started by the test and ended by it.
//   Tinyproxy: an HTTP proxy that tunnels with CONNECT.
//   Microsocks: a SOCKS5 proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

class Tinyproxy {
 public:
  struct Options {
    // Demanded with Basic authentication. tinyproxy takes letters and digits only.
    std::optional<ProxyCredentials> basic_auth;
    // When not empty, CONNECT to any other port is refused with 403.
    std::vector<std::uint16_t> connect_ports;

    Options& BasicAuth(std::string user, std::string password) {
      basic_auth = ProxyCredentials{std::move(user), std::move(password)};
      return *this;
    }
    Options& ConnectPorts(std::vector<std::uint16_t> ports) {
      return connect_ports = std::move(ports), *this;
    }
  };

  // Starts tinyproxy and waits until it accepts connections; throws std::runtime_error
  // when it does not start.
  explicit Tinyproxy(Options options = {});
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", with "user:password@" when `userinfo` is given (written as
  // is: percent-encode it yourself).
  std::string Url(std::string_view userinfo = "") const;
  std::string Log() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  Process process_;
};

class Microsocks {
 public:
  // Without credentials it accepts everyone; with them it demands them (RFC 1929).
  explicit Microsocks(std::optional<ProxyCredentials> credentials = std::nullopt);
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  std::uint16_t port() const { return port_; }
  // "socks5h://127.0.0.1:PORT" (or another scheme), with userinfo as given.
  std::string Url(std::string_view scheme = "socks5h", std::string_view userinfo = "") const;
  std::string Log() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  Process process_;
};

}  // namespace kartozweb::testing
