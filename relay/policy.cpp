/*
 * Decides which browser origins and which SAM endpoints are acceptable, and checks the configured
 * entries those decisions compare against. The Check functions return the first reason an entry is
 * unusable; the two Allows methods match a request against the entries and rely on them having the
 * required form.
 */
#include "relay/policy.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace kartozweb::relay {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool IsWebSocketScheme(std::string_view scheme) {
  std::string lower = Lower(scheme);
  return lower == "ws" || lower == "wss";
}

}  // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> origins) {
  for (const std::string& origin : origins) origins_.push_back(Lower(origin));
}

bool OriginPolicy::Allows(std::string_view origin) const {
  std::string lower = Lower(origin);
  return std::find(origins_.begin(), origins_.end(), lower) != origins_.end();
}

std::optional<std::string> CheckOrigin(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return "not an absolute URL";
  std::string scheme = Lower(url->scheme());
  if (scheme != "http" && scheme != "https") return "scheme is not http or https";
  if (url->encoded_host().empty()) return "no host";
  // OriginPolicy::Allows compares whole strings, so even a lone trailing slash, which is a
  // non-empty path, would make an entry that no browser's Origin header matches.
  if (url->has_userinfo() || !url->encoded_path().empty() || url->has_query() || url->has_fragment()) {
    return "an origin is scheme://host[:port] and nothing else";
  }
  return std::nullopt;
}

std::optional<std::string> CheckEndpointPrefix(std::string_view prefix) {
  auto url = boost::urls::parse_absolute_uri(prefix);
  if (!url) return "not an absolute URL";
  if (!IsWebSocketScheme(url->scheme())) return "scheme is not ws or wss";
  if (url->encoded_host().empty()) return "no host";
  if (url->has_userinfo()) return "user information is not allowed";
  if (url->has_query() || url->has_fragment()) return "a prefix has no query or fragment";
  if (!url->encoded_path().ends_with('/')) return "the path must end in /";
  return std::nullopt;
}

std::optional<std::string> CheckEndpointHost(std::string_view host) {
  if (host.empty()) return "empty host";
  // The colon and brackets also rule out IPv6 literals as host entries.
  if (host.find_first_of("/:@?#[] ") != std::string_view::npos) return "a host name without port, path or scheme";
  return std::nullopt;
}

bool EndpointPolicy::Allows(std::string_view endpoint) const {
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || !IsWebSocketScheme(url->scheme()) || url->encoded_host().empty() ||
      url->has_userinfo()) {
    return false;
  }
  // Prefixes are compared with the endpoint as written, letter case included; a wss endpoint in
  // capitals can still pass by the host rule below.
  for (const std::string& prefix : prefixes) {
    if (endpoint.starts_with(prefix)) return true;
  }
  if (Lower(url->scheme()) != "wss") return false;
  // encoded_host leaves out the port, so an entry sam.example.org admits port 8443 as well as 443.
  // Just the endpoint's host is lowered here; the entries must be lower case already.
  std::string host = Lower(url->encoded_host());
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace kartozweb::relay
