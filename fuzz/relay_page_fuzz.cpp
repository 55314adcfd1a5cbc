// Everything the relay reads from a page before and after the upgrade: the request target,
// the Origin, the offered subprotocols with the channel token, and the page's messages.
// Beyond "no crash", each verdict is held to what it promises:
//   - a message the relay forwards is never one the helper would read as STATE, or as a
//     SAMSERVER_ENDPOINT whose host (as the helper dials it) the policy does not name;
//     a message over the helper's limit is never forwarded;
//   - an endpoint a prefix allows is on that prefix's scheme, host and port, with a path
//     that every reader resolves alike and that resolves under the prefix's path; one a
//     host allows is wss on that host, its path as safe; a normalised path is a fixed point;
//   - a token is valid only in the exact form a backend issues (signed here with OpenSSL
//     on its own), and a token so issued is judged by its channel and expiry alone;
//   - an admitted page had an allowed Origin, offered the relay's protocol and a valid
//     token; a page without a genuine token learns 401 and nothing else; an Origin is
//     allowed exactly when it equals an entry without regard to case;
//   - a channel route is exactly /c/ID/page or /c/ID/helper with a well-formed ID.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/quiet_log.hpp"
#include "proxy/protocol.hpp"
#include "relay/admission.hpp"
#include "relay/page_message.hpp"
#include "relay/peer.hpp"
#include "relay/policy.hpp"
#include "relay/route.hpp"
#include "relay/token.hpp"
#include "textform/ascii.hpp"
#include "websocket/endpoint.hpp"

namespace {

using namespace kartozweb;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kMaxLifetime = 600;
const std::string kChannel = "AAAAAAAAAAAAAAAAAAAAAA";

const std::vector<std::string>& Secrets() {
  static const std::vector<std::string> secrets{"first-secret-of-at-least-32-characters!",
                                                "second-secret-of-at-least-32-characters"};
  return secrets;
}

const relay::EndpointPolicy& Policy() {
  static const relay::EndpointPolicy policy{{"wss://sam.test/session/", "ws://127.0.0.1:9000/x/"},
                                            {"sam2.test"}};
  return policy;
}

const relay::OriginPolicy& Origins() {
  static const relay::OriginPolicy origins({"https://shop.test", "http://127.0.0.1:8080"});
  return origins;
}

// The path as a server resolves it, independently of the relay: "." and ".." segments
// applied, nothing above the root; empty when the path is one readers could disagree on
// (an encoded dot, slash, backslash or percent, NUL, a backslash, "//", "..;").
std::string Resolved(std::string_view target) {
  std::string path(target.substr(0, target.find_first_of("?#")));
  const std::string lower = textform::AsciiLower(path);
  for (const char* unsafe : {"%2e", "%2f", "%5c", "%25", "%00", "\\", "//"}) {
    if (lower.find(unsafe) != std::string::npos) return {};
  }
  std::vector<std::string> kept;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, end - start);
    const std::string bare = segment.substr(0, segment.find(';'));
    if ((bare == "." || bare == "..") && bare != segment) return {};
    if (bare == "..") {
      if (kept.empty()) return {};
      kept.pop_back();
    } else if (bare != "." && !(segment.empty() && end == path.size())) {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& segment : kept) out += "/" + segment;
  return out + "/";  // compared as a directory: a prefix "/a/" must not match "/ab"
}

// What a policy means, read the way the helper dials: the endpoint is on a prefix's scheme,
// host (any letter case) and port with its resolved path under the prefix's path, or is a
// wss URL on a listed host; either way with a path every reader resolves alike.
bool PolicyNames(const relay::EndpointPolicy& policy, std::string_view endpoint) {
  auto dialled = websocket::ParseEndpoint(endpoint);
  if (!dialled) return false;
  const std::string path = Resolved(dialled->target);
  if (path.empty()) return false;
  for (const std::string& prefix : policy.prefixes) {
    auto on = websocket::ParseEndpoint(prefix);
    if (on && on->secure == dialled->secure &&
        textform::AsciiLower(on->host) == textform::AsciiLower(dialled->host) &&
        on->port == dialled->port && path.starts_with(on->target)) {
      return true;
    }
  }
  const std::string host = textform::AsciiLower(dialled->host);
  return dialled->secure &&
         std::find(policy.hosts.begin(), policy.hosts.end(), host) != policy.hosts.end();
}

// A normalised path is one that normalises to itself, with no dot segments left.
void CheckNormalise(std::string_view path) {
  const std::optional<std::string> normal = relay::NormalisePath(path);
  if (!normal) return;
  KARTOZWEB_FUZZ_CHECK(normal->starts_with('/') && normal->find("//") == std::string::npos);
  KARTOZWEB_FUZZ_CHECK(normal->find("/./") == std::string::npos &&
                       normal->find("/../") == std::string::npos);
  KARTOZWEB_FUZZ_CHECK(!normal->ends_with("/.") && !normal->ends_with("/.."));
  KARTOZWEB_FUZZ_CHECK(relay::NormalisePath(*normal) == normal);
}

void CheckMessage(std::string_view message) {
  const relay::PageCheck check = relay::CheckPageMessage(message, Policy());
  KARTOZWEB_FUZZ_CHECK((check.verdict == relay::PageVerdict::TooBig) ==
                       (message.size() > relay::kPageMessageLimit));
  auto request = proxy::decodeRawRequest(message);
  if (!request) return;
  // How the helper would take it, method by method.
  if (request->method == proxy::kMethodState)
    KARTOZWEB_FUZZ_CHECK(check.verdict != relay::PageVerdict::Forward);
  if (request->method != proxy::kMethodSamServerEndpoint) return;
  proxy::EndpointRequest endpoint;
  if (!proxy::decodeRequest(endpoint, *request)) return;
  if (check.verdict == relay::PageVerdict::Forward)
    KARTOZWEB_FUZZ_CHECK(PolicyNames(Policy(), endpoint.endpoint));
  if (check.verdict == relay::PageVerdict::EndpointNotAllowed)
    KARTOZWEB_FUZZ_CHECK(!Policy().Allows(endpoint.endpoint));
}

void CheckEndpoint(std::string_view prefix, std::string_view endpoint) {
  CheckNormalise(endpoint);
  if (Policy().Allows(endpoint)) KARTOZWEB_FUZZ_CHECK(PolicyNames(Policy(), endpoint));
  if (relay::CheckEndpointPrefix(prefix)) return;
  relay::EndpointPolicy own{{std::string(prefix)}, {}};
  if (own.Allows(endpoint)) KARTOZWEB_FUZZ_CHECK(PolicyNames(own, endpoint));
}

// The backend's side, independently of the relay's own signer.
std::string Issue(std::string_view id, std::int64_t expiry, std::string_view secret) {
  const std::string signed_part = std::string(id) + "." + std::to_string(expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &size);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = signed_part + ".";
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned int i = 0; i < size; ++i) {
    bits = (bits << 8) | mac[i];
    count += 8;
    while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 0x3f];
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

relay::TokenVerdict Judge(std::string_view token) {
  return relay::CheckToken(token, {kChannel, &Secrets(), kNow, kMaxLifetime});
}

void CheckToken(std::string_view token, std::string_view id, std::int64_t offset,
                bool second_secret) {
  if (Judge(token) == relay::TokenVerdict::Valid) {
    // Valid means: issued for this channel, under one of the secrets, in its exact form.
    const std::size_t dot = token.find('.', kChannel.size() + 1);
    KARTOZWEB_FUZZ_CHECK(token.starts_with(kChannel + ".") && dot != std::string_view::npos);
    const std::string expiry(token.substr(kChannel.size() + 1, dot - kChannel.size() - 1));
    const std::int64_t e = std::stoll(expiry);
    KARTOZWEB_FUZZ_CHECK(e > kNow && e - kNow <= kMaxLifetime);
    KARTOZWEB_FUZZ_CHECK(token == Issue(kChannel, e, Secrets()[0]) ||
                         token == Issue(kChannel, e, Secrets()[1]));
  }
  // A token that a backend issued, for this channel or another.
  if (!relay::IsChannelId(id)) return;
  const std::int64_t expiry = kNow + offset;
  const relay::TokenVerdict issued = Judge(Issue(id, expiry, Secrets()[second_secret ? 1 : 0]));
  relay::TokenVerdict want = relay::TokenVerdict::Valid;
  if (id != kChannel) {
    want = relay::TokenVerdict::OtherChannel;
  } else if (expiry <= kNow) {
    want = relay::TokenVerdict::Expired;
  } else if (expiry - kNow > kMaxLifetime) {
    want = relay::TokenVerdict::TooLong;
  }
  KARTOZWEB_FUZZ_CHECK(issued == want);
  KARTOZWEB_FUZZ_CHECK(relay::SignToken(id, expiry, Secrets()[0]) ==
                       Issue(id, expiry, Secrets()[0]));
}

bool AllowedOrigin(std::string_view origin) {
  const std::string lower = textform::AsciiLower(origin);
  return lower == "https://shop.test" || lower == "http://127.0.0.1:8080";
}

// `element` appears in the comma-separated header as one whole element.
bool OfferedElement(std::string_view header, std::string_view element) {
  for (std::size_t pos = header.find(element); pos != std::string_view::npos;
       pos = header.find(element, pos + 1)) {
    const std::size_t end = pos + element.size();
    auto edge = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    if ((pos == 0 || edge(header[pos - 1])) && (end == header.size() || edge(header[end])))
      return true;
  }
  return false;
}

void CheckAdmission(bool has_origin, std::string_view origin, std::string_view protocols) {
  KARTOZWEB_FUZZ_CHECK(Origins().Allows(origin) == AllowedOrigin(origin));
  const relay::OfferedProtocols offered = relay::ParseOfferedProtocols(protocols);
  if (offered.relay) KARTOZWEB_FUZZ_CHECK(OfferedElement(protocols, relay::kRelayProtocol));
  if (offered.token) {
    KARTOZWEB_FUZZ_CHECK(
        OfferedElement(protocols, std::string(relay::kTokenProtocolPrefix) + *offered.token));
  }
  relay::PageRequest request{has_origin ? std::optional<std::string_view>(origin) : std::nullopt,
                             protocols, kChannel};
  const relay::Admission admission =
      relay::AdmitPage(request, {&Origins(), &Secrets(), kNow, kMaxLifetime});
  // Only a genuine token (valid MAC, this channel, within the relay's cap) learns more than 401.
  const relay::TokenVerdict verdict = offered.relay && offered.token && !offered.several_tokens
                                          ? Judge(*offered.token)
                                          : relay::TokenVerdict::Missing;
  const bool genuine =
      verdict == relay::TokenVerdict::Valid || verdict == relay::TokenVerdict::Expired;
  int want = 401;
  if (genuine) {
    want = !has_origin || !AllowedOrigin(origin)     ? relay::close_code::kOriginNotAllowed
           : verdict == relay::TokenVerdict::Expired ? relay::close_code::kTokenExpired
                                                     : 0;
  }
  KARTOZWEB_FUZZ_CHECK(admission.status == want);
}

void CheckRoute(std::string_view target, std::string_view id) {
  const relay::Route route = relay::ParseTarget(target);
  const std::string_view path = target.substr(0, target.find('?'));
  switch (route.kind) {
    case relay::RouteKind::Channel:
      KARTOZWEB_FUZZ_CHECK(relay::IsChannelId(route.id));
      KARTOZWEB_FUZZ_CHECK(path ==
                           "/c/" + route.id + "/" + std::string(relay::SideName(route.side)));
      break;
    case relay::RouteKind::BadChannel: KARTOZWEB_FUZZ_CHECK(path.starts_with("/c/")); break;
    case relay::RouteKind::Health: KARTOZWEB_FUZZ_CHECK(path == "/healthz"); break;
    case relay::RouteKind::Metrics: KARTOZWEB_FUZZ_CHECK(path == "/metrics"); break;
    case relay::RouteKind::Unknown: KARTOZWEB_FUZZ_CHECK(!path.starts_with("/c/")); break;
  }
  const bool well_formed =
      id.size() == 22 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      });
  KARTOZWEB_FUZZ_CHECK(relay::IsChannelId(id) == well_formed);
  KARTOZWEB_FUZZ_CHECK(id.starts_with(relay::ShortId(id)) && relay::ShortId(id).size() <= 8);
  if (well_formed) {
    const relay::Route helper = relay::ParseTarget("/c/" + std::string(id) + "/helper?x=1");
    KARTOZWEB_FUZZ_CHECK(helper.kind == relay::RouteKind::Channel && helper.id == id &&
                         helper.side == relay::Side::Helper);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLog();
  FuzzedDataProvider input(data, size);
  const std::string target = input.ConsumeRandomLengthString(256);
  const std::string origin = input.ConsumeRandomLengthString(128);
  const std::string protocols = input.ConsumeRandomLengthString(512);
  const std::string token = input.ConsumeRandomLengthString(256);
  const std::string prefix = input.ConsumeRandomLengthString(128);
  const std::string endpoint = input.ConsumeRandomLengthString(256);
  const bool has_origin = input.ConsumeBool();
  const bool second_secret = input.ConsumeBool();
  const bool this_channel = input.ConsumeBool();
  const std::int64_t offset = input.ConsumeIntegralInRange<std::int64_t>(-1000, 2000);
  const std::string message = input.ConsumeRemainingBytesAsString();

  CheckRoute(target, token.substr(0, std::min<std::size_t>(token.size(), 22)));
  CheckAdmission(has_origin, origin, protocols);
  CheckToken(token,
             this_channel ? kChannel : target.substr(0, std::min<std::size_t>(target.size(), 22)),
             offset, second_secret);
  CheckEndpoint(prefix, endpoint);
  CheckMessage(message);
  return 0;
}
