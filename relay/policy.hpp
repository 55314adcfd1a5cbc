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
  explicit OriginPolicy(const std::vector<std::string>& origins);
  bool Allows(std::string_view origin) const;

 private:
  std::vector<std::string> origins_;  // lower case
};

// Why `origin` cannot be an entry of allowed_origins ("http(s)://host[:port]" exactly, as
// browsers send it), or nullopt when it can.
std::optional<std::string> CheckOrigin(std::string_view origin);

// A SAMSERVER_ENDPOINT passes when it passes the helper's own address rules (address/:
// syntax, ws or wss, no user information, no percent-encoding in the host, a port from 1 to
// 65535 if any) and its path can be normalised safely, and then, read once (host in lower
// case, the port the helper dials, the normalised path), either is on a prefix (same
// scheme, host and port, path under the prefix's) or is a wss URL on one of the hosts.
struct EndpointPolicy {
  std::vector<std::string> prefixes;  // each passes CheckEndpointPrefix
  std::vector<std::string> hosts;     // lower case

  bool Allows(std::string_view endpoint) const;
};

// The percent-encoded path with "." and ".." segments resolved, "/" for an empty one;
// nullopt when readers could disagree on what it names: an encoded dot, slash or backslash
// (or "%25", "%00"), a backslash, an empty segment ("//"), a dot segment with parameters
// ("..;x"), or ".." above the root.
std::optional<std::string> NormalisePath(std::string_view path);

// Why `prefix` cannot be a prefix entry, or nullopt when it can. A prefix must name its
// host completely (an absolute ws/wss URL whose path ends in "/"): "wss://sam.example.org"
// alone would let "wss://sam.example.org.evil/" through; its path must be normalised.
std::optional<std::string> CheckEndpointPrefix(std::string_view prefix);
// Why `host` cannot be a host entry, or nullopt when it can.
std::optional<std::string> CheckEndpointHost(std::string_view host);

}  // namespace kartozweb::relay
