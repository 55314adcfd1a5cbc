// Test aid: Debian's HAProxy as a reverse proxy on loopback, in the foreground as one
// process, with its own configuration and its log on standard output, so that the test ends
// it by its PID.
//
//   Haproxy proxy(sections, port);   // everything after the global section, listening on port
//   ... connect to 127.0.0.1:port ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

class Haproxy {
 public:
  // Writes haproxy.cfg (a global section of its own, then `sections`), checks it, starts
  // HAProxy and waits until it accepts connections on `port`. Throws std::runtime_error
  // when the configuration is refused or HAProxy does not come up.
  Haproxy(std::string_view sections, std::uint16_t port);
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  pid_t pid() const { return process_.pid(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Its warnings and one line per request.
  std::string Log() const;

 private:
  TempDir dir_;
  Process process_;
};

}  // namespace kartozweb::testing
