// The checks an address must pass before the program connects to it: the page-channel
// address from the launch URI and every SAM server endpoint the page names. Both go through
// this one function, so a page cannot steer the card's traffic anywhere the launch could
// not go. Pure, so that every case can be checked without a connection.
//
// The host checked is the parser's percent-encoded host with port, user information left
// out. Whatever connects to the address must take its host from the same parser and the
// same component, or the allow-list would vouch for a different host than the one reached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/kartozweb/config.hpp"

namespace kartozweb::app {

// The rules, in the order they are applied; the first one failed is reported.
enum class AddressRule {
  Syntax,       // not an RFC 3986 URI reference
  Scheme,       // scheme (lower-cased) not in AllowedSchemes
  Absolute,     // no scheme at all (only reached when the empty scheme is allowed)
  Host,         // host not equal to or below an entry of AllowedHostDomains
  UserInfo,     // user information before the host
  EncodedHost,  // percent-encoding in the host
  Port,         // a port that is not a number in 1..65535 (an empty one included)
};

struct AddressRefusal {
  AddressRule rule;
  // Syntax: the parser's message; Scheme: the lower-cased scheme; Port: the port as
  // written. Empty for the others.
  std::string detail;
};

// Nothing when `address` passes every rule under `cfg`.
std::optional<AddressRefusal> checkAddress(std::string_view address, const Config& cfg);

}  // namespace kartozweb::app
