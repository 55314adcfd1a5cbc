// The integrator's policy: which Origins may open page sockets and which SAM endpoints a
// page may ask for. Pure functions of their input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kartozweb::relay {

class OriginPolicy {
 public:
  OriginPolicy() = default;
  // Entries as checked by CheckOrigin; compared without regard to letter case.
  explicit OriginPolicy(std::vector<std::string> origins);
  bool Allows(std::string_view origin) const;

 private:
  std::vector<std::string> origins_;  // lower case
};

// Why `origin` cannot be an entry of allowed_origins ("http(s)://host[:port]" exactly, as
// browsers send it), or nullopt when it can.
std::optional<std::string> CheckOrigin(std::string_view origin);

// A SAMSERVER_ENDPOINT passes when it is an absolute ws/wss URL with a host and no user
// information, and starts with one of the prefixes or is a wss URL on one of the hosts.
struct EndpointPolicy {
  std::vector<std::string> prefixes;  // each passes CheckEndpointPrefix
  std::vector<std::string> hosts;     // lower case

  bool Allows(std::string_view endpoint) const;
};

// Why `prefix` cannot be a prefix entry, or nullopt when it can. A prefix must name its
// host completely (an absolute ws/wss URL whose path ends in "/"): "wss://sam.example.org"
// alone would let "wss://sam.example.org.evil/" through.
std::optional<std::string> CheckEndpointPrefix(std::string_view prefix);
// Why `host` cannot be a host entry, or nullopt when it can.
std::optional<std::string> CheckEndpointHost(std::string_view host);

}  // namespace kartozweb::relay
