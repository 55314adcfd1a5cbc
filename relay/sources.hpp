// Per-source bounds: what one client address may hold of the relay, so that one client
// cannot fill max_channels or the accept queue. The source is the TCP peer, or, when the
// peer is a trusted reverse proxy, the client that proxy names in X-Forwarded-For. Lives on
// the relay's one event-loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kartozweb::relay {

struct SourceLimits {
  std::size_t max_unpaired = 64;        // channel ends waiting for their other end
  std::size_t max_handshakes = 32;      // connections not yet past their request
  std::size_t max_new_per_second = 50;  // connections accepted in one second
};

// Which bound a source reached (the metric label): "unpaired", "handshakes", "rate".
enum class SourceLimit { Unpaired, Handshakes, Rate };
inline constexpr std::size_t kSourceLimitCount = 3;
std::string_view SourceLimitName(SourceLimit limit);

// An address as the relay compares it: as boost::asio prints it, an IPv4 address mapped
// into IPv6 (a peer of a "::" listener) as plain IPv4; empty when `text` is not an address.
std::string CanonicalAddress(std::string_view text);

// The client a request comes from. `peer` is the TCP peer's address; when it is one of
// `trusted` (each a CanonicalAddress), X-Forwarded-For is read
// from its end: the first entry that is not itself a trusted proxy. Without a usable entry
// the source is the peer.
std::string RequestSource(std::string_view peer, std::string_view forwarded_for,
                          const std::vector<std::string>& trusted);

// The connection bounds, by TCP peer (a trusted proxy is not bounded: it bounds its own
// clients, and the relay cannot tell them apart before their request).
class ConnectionBounds {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectionBounds(SourceLimits limits) : limits_(limits) {}

  // A new connection from `peer`: nullopt when admitted (then Done must follow once its
  // request has been read), else the bound it meets.
  std::optional<SourceLimit> Admit(const std::string& peer, Clock::time_point now);
  void Done(const std::string& peer);

 private:
  struct Count {
    std::size_t handshakes = 0;
    std::int64_t second = 0;
    std::size_t in_second = 0;
  };
  SourceLimits limits_;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace kartozweb::relay
