/*
 * Extracts the page-channel address from the launch URI and decides whether it may be used.
 * CheckLaunch strips the configured prefix, repairs misplaced slashes, and only then runs
 * CheckAddress, so the rules see the same text the caller receives. Each refusal becomes a message
 * of its own.
 */
#include "cmd/kartozweb/launch.hpp"

#include <cstdlib>

#include "cmd/kartozweb/address_check.hpp"
#include "textform/concat.hpp"

namespace kartozweb::app {
namespace {

// Some browsers hand over "prefix:///wss:/host/path": the slashes of "wss://" migrate to
// the front. Undo that; anything else is left as it came.
std::string UndoTripleSlash(std::string_view rest) {
  if (!rest.starts_with("///")) return std::string(rest);
  rest.remove_prefix(3);
  const std::size_t at = rest.find(":/");
  // With no ":/" to repair, or with "://" already intact, only the three leading slashes go.
  if (at == std::string_view::npos || rest.find("://") != std::string_view::npos) {
    return std::string(rest);
  }
  std::string out;
  out.reserve(rest.size() + 1);
  out.append(rest.substr(0, at + 1));
  out.push_back('/');
  out.append(rest.substr(at + 1));
  return out;
}

}  // namespace

Expected<std::string, std::string> CheckLaunch(const std::vector<std::string>& argv,
                                               const Config& cfg) {
  if (argv.size() < 2) return Fail(std::string("Expected argument"));
  const std::string& launch_uri = argv[1];
  // Compared byte for byte, so "KARTOZ:" does not match the default "kartoz:".
  if (!launch_uri.starts_with(cfg.scheme_prefix)) {
    return Fail(textform::Concat("Bad URI scheme: ", launch_uri));
  }
  std::string address =
      UndoTripleSlash(std::string_view(launch_uri).substr(cfg.scheme_prefix.size()));

  auto refusal = CheckAddress(address, cfg);
  if (!refusal) return address;
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // rule.
  switch (refusal->rule) {
    case AddressRule::Syntax:
      return Fail(textform::Concat("Failed to parse URI: ", address, ": ", refusal->detail));
    case AddressRule::Scheme:
      return Fail(textform::Concat("URI scheme not allowed: ", address, ": ", refusal->detail));
    case AddressRule::Absolute: return Fail(textform::Concat("URI is not absolute: ", address));
    case AddressRule::Host: return Fail(textform::Concat("URI host not allowed: ", address));
    case AddressRule::UserInfo:
      return Fail(textform::Concat("URI has user information: ", address));
    case AddressRule::EncodedHost:
      return Fail(textform::Concat("URI host is percent-encoded: ", address));
    case AddressRule::Port:
      return Fail(textform::Concat("URI port not valid: ", address, ": ", refusal->detail));
  }
  std::abort();  // every rule is handled above
}

}  // namespace kartozweb::app
