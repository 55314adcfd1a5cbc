/*
 * Turns a packaged balancer example into a config a test can run, by plain text substitution on
 * the file read from the source tree. Each builder hands one table of replacements to a shared
 * helper, which returns the edited text. A replacement found more or less often than its table
 * says is a non-fatal test failure, so the caller still gets a text.
 */
#include "tests/scale/balancer_examples.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

struct Change {
  std::string from, to;
  int count;  // how often the example must have it
};

std::string Changed(const std::string& file, const std::vector<Change>& changes) {
  std::string config = ReadFile(SourceDir() / "packaging" / "relay" / file);
  // Entries run in order on the same string, so a later `from` is also looked for in what an
  // earlier entry put in.
  for (const Change& c : changes) {
    EXPECT_EQ(ReplaceAll(config, c.from, c.to), c.count) << "in " << file << ": " << c.from;
  }
  return config;
}

std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string NginxExample(std::uint16_t port, std::uint16_t first, std::uint16_t second) {
  const TlsFiles& tls = TlsFiles::Get();
  return Changed("nginx-relay.conf",
                 {
                     {"listen 443 ssl;", "listen " + Loopback(port) + " ssl;", 1},
                     {"listen [::]:443 ssl;", "", 1},
                     {"server_name relay.example.org;", "server_name localhost;", 1},
                     {"/etc/ssl/certs/relay.example.org.pem", tls.server_cert, 1},
                     {"/etc/ssl/private/relay.example.org.key", tls.server_key, 1},
                     {"127.0.0.1:8081", Loopback(first), 2},
                     {"127.0.0.1:8082", Loopback(second), 2},
                 });
}

std::string HaproxyExample(std::uint16_t port, std::uint16_t first, std::uint16_t second,
                           const std::filesystem::path& pem) {
  // Shared by both bind lines of the example. The IPv6 one is replaced by nothing, which leaves
  // only the loopback listener.
  const std::string crt = "ssl crt /etc/haproxy/certs/relay.example.org.pem";
  return Changed("haproxy-relay.cfg",
                 {
                     {"bind :443 " + crt, "bind " + Loopback(port) + " ssl crt " + pem.string(), 1},
                     {"bind :::443 v6only " + crt + " alpn http/1.1", "", 1},
                     {"127.0.0.1:8081", Loopback(first), 2},
                     {"127.0.0.1:8082", Loopback(second), 2},
                 });
}

}  // namespace kartozweb::testing
