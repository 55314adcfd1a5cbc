#include "address/check.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "textform/ascii.hpp"

namespace kartozweb::address {
namespace {

// Boost.URL takes an empty port and one of any length; neither names a TCP port.
bool IsValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

Expected<Address, Refusal> Read(std::string_view address, const Allowed& allowed) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return Fail(Refusal{Rule::Syntax, parsed.error().message()});
  const boost::urls::url_view& url = *parsed;
  std::string scheme = textform::AsciiLower(url.scheme());
  if (!allowed.scheme(scheme)) return Fail(Refusal{Rule::Scheme, std::move(scheme)});
  if (scheme.empty()) return Fail(Refusal{Rule::Absolute, {}});
  if (!allowed.host(url.encoded_host_and_port())) return Fail(Refusal{Rule::Host, {}});
  // An allowed host can still be written so that what is dialled differs from what was
  // checked, or so that credentials travel to it: refused before any connection.
  if (url.has_userinfo()) return Fail(Refusal{Rule::UserInfo, {}});
  if (url.encoded_host().find('%') != std::string_view::npos)
    return Fail(Refusal{Rule::EncodedHost, {}});
  if (url.has_port() && !IsValidPort(url.port()))
    return Fail(Refusal{Rule::Port, std::string(url.port())});
  Address out{std::move(scheme), std::string(url.encoded_host()), std::nullopt,
              std::string(url.encoded_path())};
  if (url.has_port()) out.port = static_cast<std::uint16_t>(std::stoi(std::string(url.port())));
  return out;
}

}  // namespace kartozweb::address
