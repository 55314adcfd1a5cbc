/*
 * Sorts a request-target into a route by exact comparison of its path, with no decoding, so an
 * escaped spelling of a known path is not recognised. ParseTarget splits a channel path into id
 * and end and leaves the id's form to IsChannelId.
 */
#include "relay/route.hpp"

#include <algorithm>

namespace kartozweb::relay {
namespace {

constexpr std::size_t kIdLength = 22;
constexpr std::size_t kShortIdLength = 8;

bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string_view SideName(Side side) { return side == Side::Page ? "page" : "helper"; }

bool IsChannelId(std::string_view id) {
  // Ids are opaque: the relay never decodes them, so any 22 characters of the alphabet do.
  return id.size() == kIdLength && std::all_of(id.begin(), id.end(), IsBase64UrlChar);
}

// An id shorter than eight characters comes back whole, as substr stops at the end.
std::string_view ShortId(std::string_view id) { return id.substr(0, kShortIdLength); }

Route ParseTarget(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  Route route;
  if (path == "/healthz") {
    route.kind = RouteKind::Health;
  } else if (path == "/metrics") {
    route.kind = RouteKind::Metrics;
  } else if (path.starts_with("/c/")) {
    // Set first, so that each early return below reports BadChannel. In "/c/ID/page/" the end is
    // "page/", which matches neither name and stays bad.
    route.kind = RouteKind::BadChannel;
    std::string_view rest = path.substr(3);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return route;
    std::string_view id = rest.substr(0, slash);
    std::string_view end = rest.substr(slash + 1);
    if (!IsChannelId(id) || (end != "page" && end != "helper")) return route;
    route.kind = RouteKind::Channel;
    route.id = std::string(id);
    route.side = end == "page" ? Side::Page : Side::Helper;
  }
  return route;
}

}  // namespace kartozweb::relay
