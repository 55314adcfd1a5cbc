// Channel tokens: "ID.EXPIRY.MAC", issued by the integrator's backend for a signed-in user.
// EXPIRY is Unix seconds in decimal; MAC is HMAC-SHA256(secret, "ID.EXPIRY") in base64url
// without padding. Pure functions of their input (the time is a parameter).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kartozweb::relay {

enum class TokenVerdict {
  Valid,
  Missing,
  Malformed,
  BadMac,
  OtherChannel,
  Expired,
  TooLong,  // expires further ahead than the relay accepts
};

// "token missing", "token malformed", ... for log lines and refusal bodies.
std::string_view Describe(TokenVerdict verdict);

struct TokenCheck {
  std::string_view channel_id;              // from the path
  const std::vector<std::string>* secrets;  // one or two (rotation)
  std::int64_t now = 0;                     // Unix seconds
  std::int64_t max_lifetime = 0;            // seconds ahead of now an expiry may lie
};

// Which rule the token breaks, checked in the order of TokenVerdict. The MAC is compared
// in constant time under every secret, so timing tells nothing about which came closer.
TokenVerdict CheckToken(std::string_view token, const TokenCheck& check);

// The token a backend would issue (for tests and tools; the relay never issues tokens).
std::string SignToken(std::string_view channel_id, std::int64_t expiry, std::string_view secret);

}  // namespace kartozweb::relay
