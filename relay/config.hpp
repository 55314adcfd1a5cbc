// The relay's configuration file: one JSON object, keys matched exactly, unknown keys an
// error (a misspelt policy key must not silently mean "no policy"). See docs/relay.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"
#include "relay/policy.hpp"
#include "relay/sources.hpp"

namespace kartozweb::relay {

struct TlsFileNames {
  std::string certificate_file;
  std::string key_file;
};

struct ListenAddress {
  std::string address;
  std::uint16_t port = 0;
};

struct Config {
  std::string listen_address = "0.0.0.0";
  std::uint16_t listen_port = 8443;
  // Where /metrics is served, apart from the public listener; nullopt: nowhere.
  std::optional<ListenAddress> metrics_listen = ListenAddress{"127.0.0.1", 8444};
  std::optional<TlsFileNames> tls;  // nullopt: plain ws behind a reverse proxy
  std::string token_secrets_file;
  std::int64_t max_token_lifetime_seconds = 600;
  std::vector<std::string> allowed_origins;
  EndpointPolicy sam_endpoints;
  std::int64_t pair_timeout_seconds = 30;
  // After SIGTERM, how long channels already open may go on; 0: closed at once.
  std::int64_t drain_timeout_seconds = 60;
  std::size_t max_channels = 20000;
  SourceLimits per_source;
  // Reverse proxies whose X-Forwarded-For names the client (as boost::asio prints each
  // address); from any other peer the header is ignored.
  std::vector<std::string> trusted_proxies;
};

// The error text names the key and what is wrong with it: "pair_timeout_seconds: must be
// an integer from 1 to 3600".
Expected<Config, std::string> DecodeConfig(std::string_view text);
Expected<Config, std::string> ReadConfigFile(const std::string& path);

}  // namespace kartozweb::relay
