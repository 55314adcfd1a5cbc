#include "cmd/kartozweb/address_check.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace kartozweb::app {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Boost.URL takes an empty port and one of any length; neither names a TCP port.
bool IsValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<AddressRefusal> checkAddress(std::string_view address, const Config& cfg) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return AddressRefusal{AddressRule::Syntax, parsed.error().message()};
  const boost::urls::url_view& url = *parsed;
  std::string scheme = Lower(url.scheme());
  if (!cfg.isAllowedScheme(scheme)) return AddressRefusal{AddressRule::Scheme, std::move(scheme)};
  if (scheme.empty()) return AddressRefusal{AddressRule::Absolute, {}};
  if (!cfg.isAllowedHostDomain(url.encoded_host_and_port())) return AddressRefusal{AddressRule::Host, {}};
  // An allowed host can still be written so that what is dialled differs from what was
  // checked, or so that credentials travel to it: refused before any connection.
  if (url.has_userinfo()) return AddressRefusal{AddressRule::UserInfo, {}};
  if (url.encoded_host().find('%') != std::string_view::npos) return AddressRefusal{AddressRule::EncodedHost, {}};
  if (url.has_port() && !IsValidPort(url.port())) return AddressRefusal{AddressRule::Port, std::string(url.port())};
  return std::nullopt;
}

}  // namespace kartozweb::app
