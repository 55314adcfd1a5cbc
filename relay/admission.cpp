/*
 * Splits the offered subprotocol list into the relay's protocol and the page's token, then judges
 * the request in a fixed order: protocol, token count, token, origin, expiry. The first failure is
 * the answer, so the order decides how much a client is told.
 */
#include "relay/admission.hpp"

#include "relay/peer.hpp"
#include "textform/ascii.hpp"

namespace kartozweb::relay {
namespace {}  // namespace

OfferedProtocols ParseOfferedProtocols(std::string_view header) {
  OfferedProtocols offered;
  while (true) {
    std::size_t comma = header.find(',');
    // Without a comma, `comma` is npos: substr takes the rest of the header and the loop ends
    // after this item. An empty header gives one empty item, which matches neither branch.
    std::string_view item = textform::Trim(header.substr(0, comma));
    if (item == kRelayProtocol) {
      offered.relay = true;
    } else if (item.starts_with(kTokenProtocolPrefix)) {
      // A second token sets the flag even if it equals the first; AdmitPage refuses on the flag
      // before it looks at `token`.
      if (offered.token) offered.several_tokens = true;
      offered.token = std::string(item.substr(kTokenProtocolPrefix.size()));
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return offered;
}

Admission AdmitPage(const PageRequest& request, const PageRules& rules) {
  OfferedProtocols offered = ParseOfferedProtocols(request.protocols);
  if (!offered.relay) return {401, "subprotocol kartoz-relay.1 not offered"};
  if (offered.several_tokens) return {401, "several tokens offered"};
  TokenCheck check{request.channel_id, rules.secrets, rules.now, rules.max_token_lifetime};
  TokenVerdict verdict = CheckToken(offered.token.value_or(""), check);
  // Expired is judged after the MAC and the channel: from here on the token is genuine.
  if (verdict != TokenVerdict::Valid && verdict != TokenVerdict::Expired)
    return {401, Describe(verdict)};
  if (!request.origin) return {close_code::kOriginNotAllowed, "origin missing"};
  if (!rules.origins->Allows(*request.origin))
    return {close_code::kOriginNotAllowed, "origin not allowed"};
  if (verdict == TokenVerdict::Expired) return {close_code::kTokenExpired, Describe(verdict)};
  return {};
}

}  // namespace kartozweb::relay
