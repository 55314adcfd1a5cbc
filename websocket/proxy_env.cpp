/*
 * Turns environment variables into a proxy decision for one endpoint. ChooseProxy picks the proxy
 * variable, lets BypassesProxy test the endpoint against the exemption list, and only then has
 * ParseProxy read the proxy URL; SelectProxy reduces the result to the server alone. Exemption
 * entries are tried one by one, as a CIDR range, an IP literal or a host name, and the first match
 * ends the search. Nothing is cached, so each call reads its variables again through the
 * Environment it is given.
 */
#include "websocket/proxy_env.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "textform/ascii.hpp"
#include "textform/concat.hpp"
#include "websocket/url_parts.hpp"

namespace kartozweb::websocket {
namespace {

struct Variable {
  std::string name;
  std::string value;
};

// A variable set to an empty value counts as unset, so an empty HTTPS_PROXY lets the search go on
// to the next name. The name is returned with the value because error texts and ProxyChoice name
// the variable that decided.
std::optional<Variable> FirstSet(const Environment& env,
                                 std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) return Variable{std::string(name), std::move(*value)};
  }
  return std::nullopt;
}

// An IP literal in network byte order: 4 bytes for IPv4, 16 for IPv6; empty otherwise.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

// Text that is no IP literal is not an error here: size stays 0, and callers use that to tell
// names from addresses.
IpAddress ParseIp(std::string_view text) {
  IpAddress ip;
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
  } else if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
  }
  return ip;
}

// Comparing bytes makes different spellings equal, such as "::1" and "0:0:0:0:0:0:0:1". The size
// test keeps two host names, both of size 0, from counting as the same address.
bool SameIp(const IpAddress& a, const IpAddress& b) {
  return a.size != 0 && a.size == b.size &&
         std::memcmp(a.bytes.data(), b.bytes.data(), a.size) == 0;
}

// Expects a '/' in `cidr`, which EntryMatches has checked. A host name has size 0 and so is in no
// range, and an IPv4 host never matches an IPv6 range or the reverse.
bool InRange(const IpAddress& ip, std::string_view cidr) {
  std::size_t slash = cidr.find('/');
  IpAddress net = ParseIp(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  if (net.size == 0 || net.size != ip.size || bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // At most three digits get here, so stoul can neither throw nor overflow.
  std::size_t bits = std::stoul(std::string(bits_text));
  if (bits > net.size * 8) return false;
  for (std::size_t i = 0; i < net.size && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8u : static_cast<unsigned>(bits);
    auto mask = static_cast<unsigned char>(0xFFu << (8 - take));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Splits "host:port" and "[v6]:port"; a bare IPv6 literal or a plain host has no port.
void SplitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
  // The entry must not be empty, since front() is called on it; BypassesProxy skips empty ones.
  // Both results are views into `entry` and live only as long as it does.
  host = entry;
  port = {};
  if (entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') port = rest.substr(1);
    return;
  }
  std::size_t colon = entry.find(':');
  // Exactly one colon separates a port. "example.com:8443" is split, while "::1" has more than one
  // and stays whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

bool PortMatches(std::string_view wanted, std::uint16_t port) {
  if (wanted.empty()) return true;
  char* end = nullptr;
  std::string text(wanted);
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // The whole text has to be a number: for "443x" the parse stops at the 'x' and the entry matches
  // no port.
  return end != nullptr && *end == '\0' && value == port;
}

bool EntryMatches(std::string_view entry, std::string_view host, const IpAddress& host_ip,
                  std::uint16_t port) {
  if (entry.find('/') != std::string_view::npos) return InRange(host_ip, entry);
  std::string_view entry_host;
  std::string_view entry_port;
  SplitEntry(entry, entry_host, entry_port);
  if (entry_host.empty()) return false;
  IpAddress entry_ip = ParseIp(entry_host);
  // An IP entry is decided here and never falls through to the suffix comparison below, which is
  // meant for names.
  if (entry_ip.size != 0) return SameIp(entry_ip, host_ip) && PortMatches(entry_port, port);
  // Dropping only the star turns "*.example.com" into ".example.com", so both spellings share the
  // suffix-only path.
  if (entry_host.substr(0, 2) == "*.") entry_host.remove_prefix(1);
  bool suffix_only = entry_host.front() == '.';
  std::string dotted = suffix_only ? std::string(entry_host) : textform::Concat(".", entry_host);
  // The leading dot keeps the match on a label boundary: "example.com" covers "a.example.com" but
  // not "notexample.com".
  bool below = host.size() > dotted.size() && host.substr(host.size() - dotted.size()) == dotted;
  bool same = !suffix_only && host == entry_host;
  return (below || same) && PortMatches(entry_port, port);
}

Expected<ProxyServer, std::string> ParseProxy(const Variable& var) {
  // A bare "host:port" is an http proxy; naming the scheme is how SOCKS is chosen.
  std::string text = var.value.find("://") == std::string::npos ? "http://" + var.value : var.value;
  auto parsed = boost::urls::parse_uri(text);
  // The value may hold credentials: name the variable, never echo the value.
  if (!parsed)
    return Fail(
        textform::Concat("invalid proxy URL in ", var.name, ": ", parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  std::string scheme = textform::AsciiLower(std::string_view(u.scheme().data(), u.scheme().size()));
  ProxyServer proxy;
  if (scheme == "http") {
    proxy.kind = ProxyServer::Kind::Http;
  } else if (scheme == "socks5") {
    proxy.kind = ProxyServer::Kind::Socks5;
  } else if (scheme == "socks5h") {
    proxy.kind = ProxyServer::Kind::Socks5h;
  } else {
    return Fail(textform::Concat("unsupported proxy scheme \"", scheme, "\" in ", var.name,
                                 " (want http, socks5 or socks5h)"));
  }
  auto host = detail::ReadHostPort(u);
  if (!host) return Fail(textform::Concat("invalid proxy URL in ", var.name, ": ", host.error()));
  proxy.host = host->host;
  proxy.port = host->port.value_or(proxy.kind == ProxyServer::Kind::Http ? 80 : 1080);
  // A URL with a user but no password yields an empty password rather than an unset one, so both
  // fields are set together or not at all.
  if (u.has_userinfo()) {
    proxy.username = u.user();
    proxy.password = u.has_password() ? u.password() : std::string();
  }
  return proxy;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string ProxyServer::Describe() const {
  std::string_view label = kind == Kind::Http ? "proxy " : "SOCKS5 proxy ";
  return textform::Concat(label, JoinHostPort(host, port));
}

bool BypassesProxy(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  // Entries are lower-cased too, so the comparisons in EntryMatches can be exact. The host is
  // parsed as an address once, for use with every entry.
  std::string lower_host = textform::AsciiLower(host);
  IpAddress host_ip = ParseIp(lower_host);
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string entry =
        textform::AsciiLower(textform::Trim(no_proxy.substr(0, comma), " \t\n\v\f\r"));
    // Moves on before the entry is examined, so the `continue` for blank entries, as in "a,,b",
    // cannot loop forever.
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(entry, lower_host, host_ip, port)) return true;
  }
  return false;
}

Expected<ProxyChoice, std::string> ChooseProxy(const Endpoint& endpoint, const Environment& env) {
  ProxyChoice choice;
  std::optional<Variable> var =
      endpoint.secure ? FirstSet(env, {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
                      : FirstSet(env, {"HTTP_PROXY", "http_proxy"});
  if (!var) return choice;
  choice.variable = var->name;
  std::optional<Variable> no_proxy = FirstSet(env, {"NO_PROXY", "no_proxy"});
  if (no_proxy) {
    choice.no_proxy_variable = no_proxy->name;
    choice.no_proxy = no_proxy->value;
    // Tested before the proxy URL is parsed, so an unusable proxy value does not stop connections
    // to exempted hosts. `variable` is already filled in, so the caller can still tell which
    // setting was bypassed.
    if (BypassesProxy(no_proxy->value, endpoint.host, endpoint.port)) {
      choice.bypassed = true;
      return choice;
    }
  }
  auto proxy = ParseProxy(*var);
  if (!proxy) return Fail(std::move(proxy).error());
  choice.server = std::move(*proxy);
  return choice;
}

// An unset variable and a bypassed proxy both come out as nullopt here; callers who need to tell
// them apart use ChooseProxy.
Expected<std::optional<ProxyServer>, std::string> SelectProxy(const Endpoint& endpoint,
                                                              const Environment& env) {
  auto choice = ChooseProxy(endpoint, env);
  if (!choice) return Fail(std::move(choice).error());
  return std::move(choice->server);
}

}  // namespace kartozweb::websocket
