// Test aid: one kartozweb-relay process from the build, on a loopback port of its own,
// with its own configuration and secrets file, ended by the test. Plus what a backend and
// an operator do around it: sign channel tokens, read /metrics.
//
//   RelayInstance relay;                          // plain ws on 127.0.0.1, port picked by the
//   relay
//                                                 // (RelaySettings{.tls = true}: wss, TlsFiles'
//                                                 certificate)
//   std::string id = RandomChannelId();
//   std::string token = SignToken(relay.secret(), id, UnixNow() + 60);
//   ... page: relay.Url("/c/" + id + "/page"), Origin kRelayTestOrigin, subprotocols ...
//   EXPECT_EQ(MetricValue(relay.Get("/metrics"), "kartozweb_relay_channels_paired"), 0);  //
//   metrics listener
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

inline constexpr std::string_view kRelayTestOrigin = "https://shop.test";

struct RelaySettings {
  std::vector<std::string> origins{std::string(kRelayTestOrigin)};
  std::vector<std::string> sam_prefixes{"wss://sam.test/session/"};
  std::vector<std::string> sam_hosts;
  bool tls = false;  // wss with a copy of TlsFiles' server certificate (for localhost)
  int pair_timeout_seconds = 30;
  int drain_timeout_seconds = 60;
  int max_channels = 20000;
  // Per-source bounds (limits.*_per_source). Every client of a test comes from loopback, so
  // 0 (the default here) writes bounds no test reaches; a test of the bounds sets its own.
  int max_unpaired_per_source = 0;
  int max_handshakes_per_source = 0;
  std::vector<std::string> trusted_proxies;
  // The token secret; a random one when empty. Instances behind one proxy share theirs.
  std::string secret;
};

class RelayInstance {
 public:
  // Writes the configuration and secrets, starts the relay and waits until it logs the
  // port it listens on. Throws std::runtime_error when it does not come up.
  explicit RelayInstance(RelaySettings settings = {});
  // SIGINT, which stops the relay without a drain: a test that is over waits for nothing.
  ~RelayInstance();
  RelayInstance(const RelayInstance&) = delete;
  RelayInstance& operator=(const RelayInstance&) = delete;

  std::uint16_t port() const { return port_; }
  // The metrics listener's (metrics_listen on 127.0.0.1, port picked by the relay).
  std::uint16_t metrics_port() const { return metrics_port_; }
  pid_t pid() const { return process_.pid(); }
  // "ws://127.0.0.1:PORT" + target, or "wss://localhost:PORT" + target with TLS.
  std::string Url(std::string_view target = "") const;
  const std::string& secret() const { return secret_; }
  std::string secrets_path() const;
  std::string config_path() const;
  std::string cert_path() const;  // with TLS
  std::string key_path() const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Standard error and output of the relay so far.
  std::string Log() const;
  // Waits until the log has a line containing `text`; false after the timeout or once the
  // relay has ended without it.
  bool WaitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  void Signal(int sig) { process_.Signal(sig); }
  // The exit status, or -1 if the relay still runs after the timeout.
  int Wait(std::chrono::milliseconds timeout) { return process_.WaitFor(timeout); }

  // GET target over a fresh plain connection (/metrics... on the metrics listener, anything
  // else on the public one, which must then be plain ws); the whole response body, nullopt
  // when the request fails or the status is not 200.
  std::optional<std::string> Get(std::string_view target) const;
  // SIGTERM and wait; the exit status.
  int Stop() { return process_.Stop(std::chrono::seconds(10)); }

 private:
  TempDir dir_;
  std::string secret_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;
  Process process_;
};

// The relay of this build.
std::string RelayBinary();

// A random token secret of 48 characters.
std::string NewSecret();
// A fresh channel id: 16 random bytes in base64url without padding.
std::string RandomChannelId();
// The channel token a backend would issue: ID.EXPIRY.base64url(HMAC-SHA256(secret, "ID.EXPIRY")).
std::string SignToken(std::string_view secret, std::string_view id, std::int64_t expiry);
std::int64_t UnixNow();

// The value of one sample of a Prometheus text exposition, e.g.
// MetricValue(text, "kartozweb_relay_messages_total{direction=\"page_to_helper\"}");
// nullopt when the sample is not there.
std::optional<double> MetricValue(std::string_view text, std::string_view sample);

// The GET of RelayInstance::Get against any loopback port.
std::optional<std::string> HttpGet(std::uint16_t port, std::string_view target);

}  // namespace kartozweb::testing
