// Whether an upgrade request may become a page's socket: its Origin, and the channel token
// it presents as a WebSocket subprotocol. Pure functions of the request's header values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/policy.hpp"
#include "relay/token.hpp"

namespace kartozweb::relay {

inline constexpr std::string_view kRelayProtocol = "kartoz-relay.1";
inline constexpr std::string_view kTokenProtocolPrefix = "kartoz-token.";

// The subprotocols a page offered (Sec-WebSocket-Protocol, a comma-separated list).
struct OfferedProtocols {
  bool relay = false;                // kartoz-relay.1 offered
  std::optional<std::string> token;  // the text after kartoz-token.
  bool several_tokens = false;
};
OfferedProtocols ParseOfferedProtocols(std::string_view header);

struct PageRequest {
  std::optional<std::string_view> origin;  // nullopt: no Origin header
  std::string_view protocols;              // every Sec-WebSocket-Protocol value, joined by ","
  std::string_view channel_id;
};

// A client that cannot show a genuine token (valid MAC for this channel) learns nothing:
// 401, whatever else is wrong. A genuine token's page is told what stops it, after the
// upgrade (answer.hpp): 4403 for its Origin, 4401 for its token's expiry.
struct Admission {
  int status = 0;        // 0 admitted; 401; close_code::kOriginNotAllowed or kTokenExpired
  std::string_view why;  // fixed text for the log: "origin missing", "token expired", ...
};

struct PageRules {
  const OriginPolicy* origins;
  const std::vector<std::string>* secrets;
  std::int64_t now = 0;
  std::int64_t max_token_lifetime = 0;
};

Admission AdmitPage(const PageRequest& request, const PageRules& rules);

}  // namespace kartozweb::relay
