// Where a request to the relay goes, read from its request-target alone: the two ends of a
// channel, the health check, the metrics. Pure functions of their input.
#pragma once

#include <string>
#include <string_view>

namespace kartozweb::relay {

enum class Side { Page, Helper };
inline constexpr Side Other(Side side) { return side == Side::Page ? Side::Helper : Side::Page; }
std::string_view SideName(Side side);  // "page", "helper"

enum class RouteKind {
  Channel,     // /c/ID/page or /c/ID/helper with a well-formed ID
  BadChannel,  // anything else under /c/
  Health,      // /healthz
  Metrics,     // /metrics
  Unknown,
};

struct Route {
  RouteKind kind = RouteKind::Unknown;
  std::string id;          // Channel only
  Side side = Side::Page;  // Channel only
};

// `target` is the request-target as sent; a query string is ignored.
Route ParseTarget(std::string_view target);

// 128 bits in base64url without padding: exactly 22 characters of [A-Za-z0-9_-].
bool IsChannelId(std::string_view id);

// The first characters of an id, as log lines show it: enough to follow one channel,
// too few to join it.
std::string_view ShortId(std::string_view id);

}  // namespace kartozweb::relay
