// The relay's counters and their Prometheus text form. One thread (the relay's event loop)
// updates and renders them, so they are plain integers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "relay/route.hpp"
#include "relay/sources.hpp"

namespace kartozweb::relay {

// Why a channel finished: the first cause, one per channel.
enum class CloseReason {
  PageLeft,
  HelperLeft,
  HelperNotStarted,
  PageNotStarted,
  EndpointNotAllowed,
  MessageNotAllowed,
  BinaryMessage,
  MessageTooBig,
  Shutdown,
};
inline constexpr std::size_t kCloseReasonCount = 9;
std::string_view ReasonName(CloseReason reason);  // "page_left", ... (the metric label)

struct Metrics {
  std::int64_t channels_waiting = 0;
  std::int64_t channels_paired = 0;
  std::array<std::uint64_t, kCloseReasonCount> closed{};
  std::map<int, std::uint64_t> refusals;  // by HTTP status
  std::map<int, std::uint64_t>
      refusals_closed;  // upgrades completed and closed at once, by close code
  std::array<std::uint64_t, kSourceLimitCount> source_limited{};  // by the bound met
  std::array<std::uint64_t, 2> messages{};                        // by the sending side
  std::array<std::uint64_t, 2> bytes{};

  void Closed(CloseReason reason) { ++closed[static_cast<std::size_t>(reason)]; }
  void Refused(int status) { ++refusals[status]; }
  void RefusedByClose(int code) { ++refusals_closed[code]; }
  void SourceLimited(SourceLimit limit) { ++source_limited[static_cast<std::size_t>(limit)]; }
  void Forwarded(Side from, std::size_t size) {
    ++messages[static_cast<std::size_t>(from)];
    bytes[static_cast<std::size_t>(from)] += size;
  }

  // Prometheus text format 0.0.4.
  std::string Render() const;
};

}  // namespace kartozweb::relay
