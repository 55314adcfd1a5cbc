/*
 * Decides which origins and endpoints pass by bringing both sides of a comparison to one form
 * first. Origins are put in lower case and compared whole. Endpoints and prefixes both go through
 * ReadTarget, which yields scheme, host, port and normalised path, so two spellings of one address
 * compare equal. The Check functions vet configuration entries and answer with a reason or
 * nullopt; the Allows methods judge requests against those entries.
 */
#include "relay/policy.hpp"

#include <boost/url/parse.hpp>

#include "address/check.hpp"
#include "errors/expected.hpp"
#include "textform/ascii.hpp"

#include <algorithm>

namespace kartozweb::relay {
namespace {

bool IsWebSocketScheme(std::string_view scheme) {
  std::string lower = textform::AsciiLower(scheme);
  return lower == "ws" || lower == "wss";
}

}  // namespace

OriginPolicy::OriginPolicy(const std::vector<std::string>& origins) {
  origins_.reserve(origins.size());
  for (const std::string& origin : origins) origins_.push_back(textform::AsciiLower(origin));
}

bool OriginPolicy::Allows(std::string_view origin) const {
  std::string lower = textform::AsciiLower(origin);
  return std::find(origins_.begin(), origins_.end(), lower) != origins_.end();
}

std::optional<std::string> CheckOrigin(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return "not an absolute URL";
  std::string scheme = textform::AsciiLower(url->scheme());
  if (scheme != "http" && scheme != "https") return "scheme is not http or https";
  if (url->encoded_host().empty()) return "no host";
  if (url->has_userinfo() || !url->encoded_path().empty() || url->has_query() ||
      url->has_fragment()) {
    return "an origin is scheme://host[:port] and nothing else";
  }
  return std::nullopt;
}

// Walks the segments once, using `kept` as a stack: a name is pushed, ".." pops, "." does nothing.
// "/a/./b/../c" keeps a, pushes and pops b, pushes c and gives "/a/c"; "/a/b/.." gives "/a/",
// because a path ending in a dot segment names a directory.
std::optional<std::string> NormalisePath(std::string_view path) {
  if (path.empty()) return std::string("/");
  if (path.front() != '/') return std::nullopt;
  // What a server might read as a separator or a dot once it decodes the path, and what it
  // might decode twice: such a path means different things to different readers.
  std::string lower = textform::AsciiLower(path);
  // "%25" is on the list because of double decoding: "%252e" becomes "%2e" after one pass and "."
  // after the next. Lower case makes "%2E" match too.
  for (std::string_view encoded : {"%2e", "%2f", "%5c", "%25", "%00"}) {
    if (lower.find(encoded) != std::string::npos) return std::nullopt;
  }
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);
  bool ends_in_slash = true;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment.empty() && !last) return std::nullopt;  // "//": some servers fold it, some do not
    // Parameters after ';' are cut off just for this test. "..;x" has the bare form ".." but
    // differs from it, so the path is refused, while "a;x" is an ordinary name and is kept whole.
    std::string_view bare = segment.substr(0, segment.find(';'));
    if ((bare == "." || bare == "..") && bare != segment)
      return std::nullopt;  // "..;": a dot segment to some
    if (bare == "..") {
      if (kept.empty()) return std::nullopt;  // above the root
      kept.pop_back();
      ends_in_slash = true;
    } else if (bare == ".") {
      ends_in_slash = true;
    } else if (!segment.empty()) {
      kept.push_back(segment);
      ends_in_slash = false;
    }
    if (last) break;
    ends_in_slash = true;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view segment : kept) out += "/" + std::string(segment);
  // When no segment is left the flag is still true, so "/" and "/a/.." both give "/" and the
  // result is never empty.
  if (ends_in_slash) out += "/";
  return out;
}

namespace {

// One reading of a URL, the same for both rules and for the prefixes themselves: the
// helper's address rules first (so a port or host the helper refuses never passes), then
// the host in lower case, the port the helper would dial, the normalised path.
struct Target {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

Expected<Target, std::string> ReadTarget(std::string_view url) {
  // The host rule accepts any host, since which hosts are permitted is decided later, in
  // EndpointPolicy::Allows.
  address::Allowed allowed{IsWebSocketScheme, [](std::string_view) { return true; }};
  auto read = address::Read(url, allowed);
  if (!read) {
    switch (read.error().rule) {
      case address::Rule::Syntax: return Fail("not a URL: " + read.error().detail);
      case address::Rule::Scheme:
      case address::Rule::Absolute: return Fail(std::string("scheme is not ws or wss"));
      case address::Rule::Host: break;
      case address::Rule::UserInfo: return Fail(std::string("user information is not allowed"));
      case address::Rule::EncodedHost: return Fail(std::string("percent-encoding in the host"));
      case address::Rule::Port:
        return Fail("port \"" + read.error().detail + "\" is not 1 to 65535");
    }
    return Fail(std::string("host refused"));
  }
  if (read->host.empty()) return Fail(std::string("no host"));
  auto path = NormalisePath(read->path);
  if (!path)
    return Fail(
        std::string("a path that cannot be normalised safely (encoded dot, slash or backslash, "
                    "\"//\", dot segment above the root)"));
  std::uint16_t port = read->port.value_or(read->scheme == "wss" ? 443 : 80);
  return Target{read->scheme, textform::AsciiLower(read->host), port, std::move(*path)};
}

}  // namespace

std::optional<std::string> CheckEndpointPrefix(std::string_view prefix) {
  auto url = boost::urls::parse_absolute_uri(prefix);
  if (!url) return "not an absolute URL";
  if (url->has_query() || url->has_fragment()) return "a prefix has no query or fragment";
  auto target = ReadTarget(prefix);
  if (!target) return target.error();
  if (!url->encoded_path().ends_with('/')) return "the path must end in /";
  if (target->path != url->encoded_path())
    return "the path must be normalised (no \".\" or \"..\" segments)";
  return std::nullopt;
}

std::optional<std::string> CheckEndpointHost(std::string_view host) {
  if (host.empty()) return "empty host";
  if (host.find_first_of("/:@?#[]% ") != std::string_view::npos)
    return "a host name without port, path or scheme";
  return std::nullopt;
}

bool EndpointPolicy::Allows(std::string_view endpoint) const {
  auto target = ReadTarget(endpoint);
  if (!target) return false;
  for (const std::string& prefix : prefixes) {
    auto allowed = ReadTarget(prefix);
    if (allowed && allowed->scheme == target->scheme && allowed->host == target->host &&
        allowed->port == target->port && target->path.starts_with(allowed->path)) {
      return true;
    }
  }
  // A host entry admits any port and path on that host, but over wss alone; a ws endpoint needs a
  // prefix. The comparison is exact and the target's host is in lower case, so the entries must be
  // as well.
  if (target->scheme != "wss") return false;
  return std::find(hosts.begin(), hosts.end(), target->host) != hosts.end();
}

}  // namespace kartozweb::relay
