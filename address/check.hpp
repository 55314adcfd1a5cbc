// The checks an address must pass before anything connects to it: the helper applies them
// to the page-channel address from its launch URI and to every SAM server endpoint the page
// names; the relay applies them to the endpoints it lets a page name, so that what the
// relay passes is read exactly as the helper reads it. Pure, so that every case can be
// checked without a connection.
//
// The host checked is the parser's percent-encoded host with port, user information left
// out. Whatever connects to the address must take its host from the same parser and the
// same component, or an allow-list would vouch for a different host than the one reached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/expected.hpp"

namespace kartozweb::address {

// The rules, in the order they are applied; the first one failed is reported.
enum class Rule {
  Syntax,       // not an RFC 3986 URI reference
  Scheme,       // scheme (lower-cased) not allowed
  Absolute,     // no scheme at all (only reached when the empty scheme is allowed)
  Host,         // host not allowed
  UserInfo,     // user information before the host
  EncodedHost,  // percent-encoding in the host
  Port,         // a port that is not a number in 1..65535 (an empty one included)
};

struct Refusal {
  Rule rule;
  // Syntax: the parser's message; Scheme: the lower-cased scheme; Port: the port as
  // written. Empty for the others.
  std::string detail;
};

// What the caller allows; each is asked only once the rules before it have passed.
struct Allowed {
  std::function<bool(std::string_view scheme)> scheme;       // lower-cased
  std::function<bool(std::string_view host_and_port)> host;  // percent-encoded, as written
};

// An address that passed every rule, as it was read.
struct Address {
  std::string scheme;                 // lower case
  std::string host;                   // as written (no percent-encoding: the rules refuse it)
  std::optional<std::uint16_t> port;  // nullopt: none written
  std::string path;                   // percent-encoded, as written
};

Expected<Address, Refusal> Read(std::string_view address, const Allowed& allowed);

}  // namespace kartozweb::address
