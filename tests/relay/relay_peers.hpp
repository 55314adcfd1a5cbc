// Test aids for the relay: the built kartozweb-relay with a configuration of the test's
// choosing, and scripted clients (tests/tools/relay_client.py) as page, stand-in helper or
// plain HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/relay_instance.hpp"
#include "tests/support/ws_peer.hpp"

namespace kartozweb::testing {

inline constexpr const char* kPageOrigin = "https://shop.example";

struct RelayOptions {
  bool tls = true;
  int pair_timeout_seconds = 30;
  int drain_timeout_seconds = 60;
  std::vector<std::string> origins{kPageOrigin};
  std::vector<std::string> prefixes;  // sam_endpoints.prefixes
  std::vector<std::string> hosts{"localhost"};
  int max_channels = 20000;
  int max_unpaired_per_source = 0;  // 0: unbounded (RelaySettings)
  int max_handshakes_per_source = 0;
  std::vector<std::string> trusted_proxies;
};

// The relay these tests run: one RelayInstance (tests/support), wss by default, allowing
// kPageOrigin and SAM servers on localhost.
class RelayProcess : public RelayInstance {
 public:
  explicit RelayProcess(const RelayOptions& options = {});

  std::string SecretsFile() const { return secrets_path(); }
  std::string CertFile() const { return cert_path(); }
  std::string KeyFile() const { return key_path(); }
  // GET /metrics from the metrics listener; the value of one sample ("name{labels}"), or nullopt.
  std::optional<double> Metric(const std::string& sample) const;
};

struct ClientOptions {
  std::optional<std::string> origin;
  std::vector<std::string> protocols;  // offered besides the token
  std::string secret_file;             // non-empty: offer a token made from its first secret
  int expires_in = 60;
  std::string token_id;              // the token's channel id, when not the URL's
  std::optional<std::string> token;  // offered as is
  std::string server_name;
  std::string http_method;  // non-empty: one plain HTTP request instead

  // A page as a browser opens it: allowed Origin, kartoz-relay.1 and a valid token.
  static ClientOptions Page(const std::string& secret_file) {
    ClientOptions o;
    o.origin = kPageOrigin;
    o.protocols = {"kartoz-relay.1"};
    o.secret_file = secret_file;
    return o;
  }
};

class RelayClient {
 public:
  RelayClient(const std::string& url, const WsScript& script, ClientOptions options);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<WsRecord> Records() const;
  std::vector<std::string> Messages() const;  // text messages received, in order
  std::optional<WsRecord> WaitFor(
      std::string_view event, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until a text message containing `text` has arrived.
  bool WaitForMessage(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The close code the relay sent (the "close" record), 1006 for none, 0 when not ended.
  int CloseCode() const;
  // The HTTP status of a refused upgrade or of --http, 0 when none.
  int Status() const;
  std::string Log() const;

 private:
  TempDir dir_;
  Process process_;
};

}  // namespace kartozweb::testing
