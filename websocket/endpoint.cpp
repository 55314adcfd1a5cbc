#include "websocket/endpoint.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "textform/concat.hpp"
#include "textform/forms.hpp"
#include "websocket/url_parts.hpp"

namespace kartozweb::websocket {
namespace detail {
namespace {

// The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can be.
bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

// An absent port gives an empty optional, so the caller can apply the scheme's default; a written
// but bad one is an error. The five-digit cap keeps std::stoul from throwing, and text that fails
// the digit check becomes 0, which the range test refuses. "0080" gives 80, "65536" fails.
Expected<std::optional<std::uint16_t>, std::string> ReadPort(const boost::urls::url_view& url) {
  if (!url.has_port()) return std::optional<std::uint16_t>{};
  std::string_view text(url.port().data(), url.port().size());
  // Boost.URL takes an empty port and one of any length; neither names a TCP port.
  bool digits = !text.empty() && text.size() <= 5 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned long value = digits ? std::stoul(std::string(text)) : 0;
  if (value < 1 || value > 65535) {
    return Fail(textform::Concat("port ", textform::Quote(text), " is not a number in 1..65535"));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace

Expected<HostPort, std::string> ReadHostPort(const boost::urls::url_view& url) {
  HostPort out;
  std::string_view written(url.encoded_host().data(), url.encoded_host().size());
  out.written = std::string(written);
  switch (url.host_type()) {
    case boost::urls::host_type::ipv6:
      if (written.find('%') != std::string_view::npos)
        return Fail(std::string("IPv6 zone identifiers are not allowed"));
      out.host = std::string(written.substr(1, written.size() - 2));
      out.is_ip = true;
      break;
    case boost::urls::host_type::ipv4:
      out.host = out.written;
      out.is_ip = true;
      break;
    case boost::urls::host_type::name:
      if (!std::all_of(written.begin(), written.end(), IsHostNameChar)) {
        return Fail(textform::Concat("host ", textform::Quote(written),
                                     " has characters other than letters, digits, '.' and '-'"));
      }
      out.host = out.written;
      break;
    default: break;
  }
  if (out.host.empty()) return Fail(std::string("URL has no host"));
  auto port = ReadPort(url);
  if (!port) return Fail(std::move(port).error());
  out.port = *port;
  return out;
}

}  // namespace detail

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return textform::Concat("[", host, "]:", port);
  return textform::Concat(host, ":", port);
}

Expected<Endpoint, std::string> ParseEndpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail(textform::Concat("invalid URL: ", parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme().data(), u.scheme().size());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "ws" && scheme != "wss") {
    return Fail(
        textform::Concat("unsupported URL scheme ", textform::Quote(scheme), " (want ws or wss)"));
  }
  if (u.has_userinfo()) return Fail(std::string("URL must not contain user information"));
  auto host = detail::ReadHostPort(u);
  if (!host) return Fail(std::move(host).error());

  Endpoint e;
  e.secure = scheme == "wss";
  e.host = host->host;
  e.host_is_ip = host->is_ip;
  e.port = host->port.value_or(e.secure ? 443 : 80);
  e.host_header = host->written;
  if (host->port)
    e.host_header += textform::Concat(":", std::string_view(u.port().data(), u.port().size()));
  e.target = std::string(std::string_view(u.encoded_path().data(), u.encoded_path().size()));
  if (e.target.empty()) e.target = "/";
  if (u.has_query()) {
    e.target +=
        textform::Concat("?", std::string_view(u.encoded_query().data(), u.encoded_query().size()));
  }
  return e;
}

}  // namespace kartozweb::websocket
