/*
 * Judges one message from a page and answers with a verdict and a fixed reason. CheckPageMessage
 * tests size, JSON form and method in that order, and the first failure decides. An endpoint
 * request goes on to CheckEndpointRequest, which asks the policy; apart from STATE, other string
 * methods pass.
 */
#include "relay/page_message.hpp"

#include <string>

#include "json/json.hpp"

namespace kartozweb::relay {
namespace {

PageCheck NotAllowed(std::string_view why) { return {PageVerdict::NotAllowed, why}; }

// The endpoint of a SAMSERVER_ENDPOINT request's params, or why there is none.
PageCheck CheckEndpointRequest(const std::vector<json::Member>& members,
                               const EndpointPolicy& policy) {
  // Member texts are raw JSON out of a message that has already parsed as a whole, so a leading
  // '{' is enough to know an object.
  const json::Member* params = json::FindMember(members, "params");
  if (params == nullptr || !params->text.starts_with('{'))
    return NotAllowed("endpoint request without params object");
  auto params_members = json::ObjectMembers(params->text);
  const json::Member* endpoint = json::FindMember(params_members, "endpoint");
  if (endpoint == nullptr) return NotAllowed("endpoint request without endpoint");
  auto text = json::ReadString(endpoint->text);
  // Both layers of the result must hold a value before **text may be read; either one empty means
  // NotAllowed.
  if (!text || !*text) return NotAllowed("endpoint is not a string");
  if (!policy.Allows(**text)) return {PageVerdict::EndpointNotAllowed, "endpoint not allowed"};
  return {PageVerdict::Forward, "endpoint request"};
}

}  // namespace

PageCheck CheckPageMessage(std::string_view message, const EndpointPolicy& policy) {
  // Tested before parsing, so an oversized message costs no JSON work; exactly 10240 bytes still
  // pass.
  if (message.size() > kPageMessageLimit) return {PageVerdict::TooBig, "message too big"};
  auto parsed = json::ParseWhole(message);
  if (!parsed) return NotAllowed("not JSON");
  if (!parsed->value.is_object()) return NotAllowed("not a JSON object");
  auto members = json::ObjectMembers(parsed->text);
  const json::Member* method_member = json::FindMember(members, "method");
  if (method_member == nullptr) return NotAllowed("no method");
  auto method = json::ReadString(method_member->text);
  if (!method || !*method) return NotAllowed("method is not a string");
  if (**method == "STATE") return NotAllowed("STATE from the page");
  if (**method == "SAMSERVER_ENDPOINT") return CheckEndpointRequest(members, policy);
  return {PageVerdict::Forward, "message"};
}

}  // namespace kartozweb::relay
