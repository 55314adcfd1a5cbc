// Test aid: Debian's nginx as a reverse proxy on loopback, with its own prefix directory
// and configuration, as one process (no master and workers) so that the test ends it by
// its PID.
//
//   Nginx proxy(server_blocks, port);   // the content of the http block, listening on port
//   ... connect to 127.0.0.1:port ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

class Nginx {
 public:
  // Writes nginx.conf around `http_content` (what goes inside the http block), starts
  // nginx and waits until it accepts connections on `port`. Throws std::runtime_error when
  // it does not come up.
  Nginx(std::string_view http_content, std::uint16_t port);
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  pid_t pid() const { return process_.pid(); }
  std::string ErrorLog() const;
  std::string AccessLog() const;

 private:
  TempDir prefix_;
  Process process_;
};

// Replaces every occurrence of `from` in `text`; how many there were.
int ReplaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace kartozweb::testing
