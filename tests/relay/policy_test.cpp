// The SAM endpoint policy and the page-message check, read the way the helper reads messages.
#include <gtest/gtest.h>

#include "proxy/protocol.hpp"
#include "relay/page_message.hpp"
#include "relay/policy.hpp"
#include "relay/route.hpp"

namespace kartozweb::relay {
namespace {

// Shared by the endpoint and page-message tests. The host sam2 is listed only under hosts and sam
// only under prefixes, so the host name in a case tells which rule decides it.
EndpointPolicy Policy() {
  EndpointPolicy policy;
  policy.prefixes = {"wss://sam.example.org/session/", "ws://127.0.0.1:9000/"};
  policy.hosts = {"sam2.example.org"};
  return policy;
}

TEST(EndpointPolicyTest, PrefixesAndHosts) {
  EndpointPolicy policy = Policy();
  // Worked cases: /session/a/../b becomes /session/b and stays under the prefix, while
  // /session/../admin becomes /admin and leaves it. For wss the port 443 equals no port, so ":443"
  // matches and ":8443" does not. %2e is an encoded dot, %2f a slash and %5c a backslash, and
  // %252e turns into %2e after one decoding; a server that decodes them could climb out of
  // /session/, so they are refused and not normalised. %41 is just the letter A and passes.
  struct Case {
    std::string endpoint;
    bool allowed;
  } cases[] = {
      {"wss://sam.example.org/session/abc", true},
      {"wss://sam.example.org/session/", true},
      {"ws://127.0.0.1:9000/x", true},
      {"wss://sam.example.org/other/abc", false},
      {"wss://sam.example.org.evil.example/session/abc", false},
      {"wss://evil.example/session/abc#wss://sam.example.org/session/", false},
      // One reading for both rules: scheme and host without regard to case, the port the
      // helper dials, the path normalised.
      {"WSS://SAM.EXAMPLE.ORG/session/abc", true},
      {"wss://sam.example.org:443/session/abc", true},
      {"wss://sam.example.org:8443/session/abc", false},
      {"wss://sam.example.org/SESSION/abc", false},  // paths compare exactly
      {"wss://sam.example.org/session/./abc", true},
      {"wss://sam.example.org/session/a/../b", true},
      {"wss://sam.example.org/x/../session/abc", true},
      {"wss://sam.example.org/session/../admin", false},
      {"wss://sam.example.org/session/..", false},
      {"wss://sam.example.org/session/abc/../../admin", false},
      {"wss://sam.example.org/../session/abc", false},  // above the root
      // What readers could take apart differently is refused, under a prefix or a host.
      {"wss://sam.example.org/session/%2e%2e/admin", false},
      {"wss://sam.example.org/session/%2E./admin", false},
      {"wss://sam.example.org/session/..%2fadmin", false},
      {"wss://sam.example.org/session/..%2Fadmin", false},
      {"wss://sam.example.org/session/..%5cadmin", false},
      {"wss://sam.example.org/session/%252e%252e/admin", false},
      {"wss://sam.example.org/session/..;/admin", false},
      {"wss://sam.example.org/session//../admin", false},
      {"wss://sam2.example.org/x/%2e%2e/y", false},
      {"wss://sam.example.org/session/%41bc", true},  // other encodings are plain characters
      // The helper's port rules.
      {"wss://sam2.example.org:0/", false},
      {"wss://sam2.example.org:99999/", false},
      {"wss://sam2.example.org:/", false},
      {"wss://sam2.example.org:000443/", false},
      {"ws://127.0.0.1:09000/x", true},      // the helper reads it as 9000, and so does the relay
      {"wss://sam%32.example.org/", false},  // percent-encoding in the host
      {"wss://sam2.example.org/anything?x=1", true},
      {"wss://SAM2.example.org:8443/anything", true},
      {"ws://sam2.example.org/anything", false},  // hosts allow wss only
      {"wss://user@sam2.example.org/", false},
      {"wss://sam2.example.org.evil.example/", false},
      {"https://sam2.example.org/", false},
      {"sam2.example.org", false},
      {"", false},
      {"wss:///session", false},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.Allows(c.endpoint), c.allowed) << c.endpoint;
  // With neither prefixes nor hosts there is nothing to match, so a policy left unset refuses
  // instead of letting through.
  EXPECT_FALSE(EndpointPolicy{}.Allows("wss://sam.example.org/session/abc"))
      << "empty policy allows nothing";
}

// The Check functions return the complaint, so false means the entry is good. This is the opposite
// sense to Allows.
TEST(EndpointPolicyTest, EntriesTheConfigurationRefuses) {
  EXPECT_FALSE(CheckEndpointPrefix("wss://sam.example.org/"));
  EXPECT_FALSE(CheckEndpointPrefix("ws://10.0.0.1:9000/sam/"));
  for (const char* bad :
       {"wss://sam.example.org", "wss://sam.example.org/s", "https://sam.example.org/",
        "wss://u@sam.example.org/", "wss://sam.example.org/?x/", "sam.example.org/",
        "wss://sam.example.org:0/", "wss://sam.example.org:/s/", "wss://sam.example.org/a/../",
        "wss://sam.example.org/./", "wss://sam.example.org/%2e%2e/", "wss://sam.example.org//"}) {
    EXPECT_TRUE(CheckEndpointPrefix(bad)) << bad;
  }
  EXPECT_FALSE(CheckEndpointHost("sam.example.org"));
  // A host entry is a bare name. It carries no port because a host is allowed on any valid port,
  // as the sam2 case with 8443 in PrefixesAndHosts shows.
  for (const char* bad :
       {"", "sam.example.org:443", "wss://sam.example.org", "sam.example.org/x", "sam%2e.org"}) {
    EXPECT_TRUE(CheckEndpointHost(bad)) << bad;
  }
  EXPECT_FALSE(CheckOrigin("https://shop.example.org"));
  EXPECT_FALSE(CheckOrigin("http://localhost:8080"));
  // A browser's Origin header holds scheme, host and perhaps a port, but no path. An entry with a
  // trailing slash could never match it. Browsers send "null" for pages without a usable origin,
  // so it can't be listed.
  for (const char* bad : {"https://shop.example.org/", "shop.example.org", "wss://shop.example.org",
                          "null", "https://shop.example.org/path"}) {
    EXPECT_TRUE(CheckOrigin(bad)) << bad;
  }
}

TEST(PageMessageTest, WhatThePageMaySend) {
  EndpointPolicy policy = Policy();
  // The quotes belong to the value, since it is spliced into the messages as a complete JSON
  // string.
  const std::string ok_endpoint = R"("wss://sam.example.org/session/1")";
  struct Case {
    std::string message;
    PageVerdict want;
  } cases[] = {
      {R"({"id":null,"method":"VERSION","params":{"version":"1"}})", PageVerdict::Forward},
      {R"({"method":"SOMETHING_NEW"})", PageVerdict::Forward},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":)" + ok_endpoint + "}}",
       PageVerdict::Forward},
      {R"({"id":1,"Method":"SAMSERVER_ENDPOINT","PARAMS":{"EndPoint":)" + ok_endpoint + "}}",
       PageVerdict::Forward},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://evil.example/"}})",
       PageVerdict::EndpointNotAllowed},
      // The helper takes the last of duplicate keys, and so does the check.
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":)" + ok_endpoint +
           R"(,"endpoint":"wss://evil.example/"}})",
       PageVerdict::EndpointNotAllowed},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":)" + ok_endpoint +
           R"(},"params":{"endpoint":"wss://evil.example/"}})",
       PageVerdict::EndpointNotAllowed},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://sam.example.org\/session\/1"}})",
       PageVerdict::Forward},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{}})", PageVerdict::NotAllowed},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":null}})",
       PageVerdict::NotAllowed},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":7}})",
       PageVerdict::NotAllowed},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":null})", PageVerdict::NotAllowed},
      {R"({"id":1,"method":"SAMSERVER_ENDPOINT"})", PageVerdict::NotAllowed},
      {R"({"method":"STATE","params":{"state":"CONNECTED"}})", PageVerdict::NotAllowed},
      {R"({"METHOD":"STATE","params":{"state":"DISCONNECTED"}})", PageVerdict::NotAllowed},
      {R"({"method":"VERSION","method":"STATE"})", PageVerdict::NotAllowed},
      {R"({"method":"STATE","method":"VERSION"})", PageVerdict::Forward},
      {R"({"method":"STAT\u0045"})", PageVerdict::NotAllowed},
      {R"({"method":null})", PageVerdict::NotAllowed},
      {R"({"method":1})", PageVerdict::NotAllowed},
      {R"({"params":{}})", PageVerdict::NotAllowed},
      {R"([{"method":"VERSION"}])", PageVerdict::NotAllowed},
      {R"({"method":"VERSION"} {"method":"STATE"})", PageVerdict::NotAllowed},
      {R"({"method":"VERSION")", PageVerdict::NotAllowed},
      {"", PageVerdict::NotAllowed},
      {R"({"method":"VERSION","pad":")" + std::string(kPageMessageLimit, 'a') + "\"}",
       PageVerdict::TooBig},
  };
  for (const Case& c : cases) {
    // The cut to 200 characters keeps the oversized case from flooding the output.
    EXPECT_EQ(CheckPageMessage(c.message, policy).verdict, c.want) << c.message.substr(0, 200);
    // Whatever passes reaches the helper: it must read the same method and endpoint there.
    if (c.want != PageVerdict::Forward) continue;
    // Uses the proxy's own decoder as a second reader of the same bytes. A change to how either
    // side treats key case, duplicates or escapes has to be matched in the other, or this part
    // fails.
    auto request = proxy::decodeRawRequest(c.message);
    ASSERT_TRUE(request) << c.message;
    EXPECT_NE(request->method, "STATE") << c.message;
    if (request->method == "SAMSERVER_ENDPOINT") {
      proxy::EndpointRequest endpoint;
      // decodeParams returns the error, so false means that the parameters were read.
      ASSERT_FALSE(proxy::decodeParams(endpoint, *request)) << c.message;
      // Tests the decoded value, not the raw text: the endpoint written with "\/" arrives here
      // with plain slashes.
      EXPECT_TRUE(policy.Allows(endpoint.endpoint)) << c.message;
    }
  }
}

TEST(RouteTest, PathsOfTheRelay) {
  // 22 characters, with both "_" and "-" among them to show that they are allowed. The cases below
  // try 21 and 23 characters, and swap one for "=" or "%" at the full length so that the character
  // alone is at fault.
  const std::string id = "Ab3_x9Qk-Z0123456789ab";
  // Once a target starts with /c/, a fault in the rest gives BadChannel and not Unknown. Matching
  // minds case ("/C/" and "/Page" fail), and a query after "?" is ignored. The default for side
  // lets the rows that aren't channels leave it out.
  struct Case {
    std::string target;
    RouteKind kind;
    Side side = Side::Page;
  } cases[] = {
      {"/c/" + id + "/page", RouteKind::Channel, Side::Page},
      {"/c/" + id + "/helper", RouteKind::Channel, Side::Helper},
      {"/c/" + id + "/helper?x=1", RouteKind::Channel, Side::Helper},
      {"/c/" + id + "/helper/", RouteKind::BadChannel},
      {"/c/" + id + "/Page", RouteKind::BadChannel},
      {"/c/" + id.substr(1) + "/page", RouteKind::BadChannel},
      {"/c/" + id + "A/page", RouteKind::BadChannel},
      {"/c/" + id.substr(1) + "=/page", RouteKind::BadChannel},
      {"/c/" + id.substr(1) + "%/page", RouteKind::BadChannel},
      {"/c/" + id, RouteKind::BadChannel},
      {"/c//page", RouteKind::BadChannel},
      {"/c/", RouteKind::BadChannel},
      {"/healthz", RouteKind::Health},
      {"/healthz?probe", RouteKind::Health},
      {"/metrics", RouteKind::Metrics},
      {"/", RouteKind::Unknown},
      {"/C/" + id + "/page", RouteKind::Unknown},
      {"http://relay/c/" + id + "/page", RouteKind::Unknown},
  };
  for (const Case& c : cases) {
    Route route = ParseTarget(c.target);
    EXPECT_EQ(route.kind, c.kind) << c.target;
    // The id and side are compared for channels only; for other kinds the test makes no demand on
    // them.
    if (c.kind == RouteKind::Channel) {
      EXPECT_EQ(route.id, id);
      EXPECT_EQ(route.side, c.side) << c.target;
    }
  }
  // The short form is the first eight characters of the id.
  EXPECT_EQ(ShortId(id), "Ab3_x9Qk");
}

}  // namespace
}  // namespace kartozweb::relay
