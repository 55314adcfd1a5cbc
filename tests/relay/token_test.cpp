// Channel tokens: what the relay accepts and every way a token can be wrong.
#include <gtest/gtest.h>

#include "relay/admission.hpp"
#include "relay/token.hpp"

namespace kartozweb::relay {
namespace {

// Channel ids in these tests are 22 base64url characters. The malformed-id case below keeps that
// length, 21 letters plus a '+', so that only its alphabet is wrong.
const std::string kId = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kOtherId = "BBBBBBBBBBBBBBBBBBBBBB";
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kOldSecret = "the-previous-secret-still-accepted-for-a-while";
// Never put in a list of accepted secrets, so a token signed with it has the right shape and fails
// on the MAC alone.
const std::string kRetired = "a-secret-that-was-removed-from-the-secrets-file";
// The time is passed to the checks instead of read from a clock, so the expiry boundaries can be
// tested to the second.
constexpr std::int64_t kNow = 1700000000;

// Pins the wire format: id, decimal expiry and MAC joined by dots, the MAC being 43 base64url
// characters without padding (32 bytes). Tokens made and checked by the same code would agree even
// if both changed, which a fixed string catches.
TEST(TokenTest, MatchesAnIndependentlyComputedMac) {
  // Computed with Python's hmac and base64 modules, as docs/relay.md shows the backend.
  EXPECT_EQ(SignToken(kId, 1700000000, kSecret),
            kId + ".1700000000.7Fj7E5CA-Udp_s2nIL30MdZorK2Ccq8P04UvZT5Nj9g");
}

TEST(TokenTest, EachRuleOfTheToken) {
  // Two secrets are accepted at once, so tokens signed before a rotation stay valid while the old
  // secret is listed.
  const std::vector<std::string> secrets{kSecret, kOldSecret};
  std::string good = SignToken(kId, kNow + 60, kSecret);
  std::string forged = good;
  // Picks a letter that surely differs. The 43rd character carries only four bits of the MAC, so
  // turning 'A' into 'B' changes only spare bits, and even that has to give BadMac.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  std::string expiry_changed = good;
  // Skips the id and its dot, then overwrites the ten expiry digits: 1700000060 becomes 1700000061
  // under the MAC made for the former.
  expiry_changed.replace(kId.size() + 1, 10, std::to_string(kNow + 61));
  struct Case {
    std::string name, token;
    TokenVerdict want;
  } cases[] = {
      {"valid", good, TokenVerdict::Valid},
      {"signed with the second (rotated) secret", SignToken(kId, kNow + 60, kOldSecret),
       TokenVerdict::Valid},
      {"signed with a retired secret", SignToken(kId, kNow + 60, kRetired), TokenVerdict::BadMac},
      {"last character of the MAC changed", forged, TokenVerdict::BadMac},
      {"expiry moved, MAC kept", expiry_changed, TokenVerdict::BadMac},
      {"for another channel", SignToken(kOtherId, kNow + 60, kSecret), TokenVerdict::OtherChannel},
      {"expired a second ago", SignToken(kId, kNow - 1, kSecret), TokenVerdict::Expired},
      {"expires this second", SignToken(kId, kNow, kSecret), TokenVerdict::Expired},
      {"expires at the lifetime cap", SignToken(kId, kNow + 600, kSecret), TokenVerdict::Valid},
      {"expires beyond the lifetime cap", SignToken(kId, kNow + 601, kSecret),
       TokenVerdict::TooLong},
      {"empty", "", TokenVerdict::Missing},
      {"no dots", "abc", TokenVerdict::Malformed},
      {"one dot", kId + ".1700000060", TokenVerdict::Malformed},
      {"MAC too short", good.substr(0, good.size() - 1), TokenVerdict::Malformed},
      {"MAC too long", good + "A", TokenVerdict::Malformed},
      {"expiry with a sign", kId + ".+1700000060." + std::string(43, 'A'), TokenVerdict::Malformed},
      {"expiry with a leading zero", kId + ".01700000060." + std::string(43, 'A'),
       TokenVerdict::Malformed},
      {"expiry empty", kId + ".." + std::string(43, 'A'), TokenVerdict::Malformed},
      {"expiry huge", kId + ".99999999999999999999999." + std::string(43, 'A'),
       TokenVerdict::Malformed},
      {"id not base64url", std::string(21, 'A') + "+.1700000060." + std::string(43, 'A'),
       TokenVerdict::Malformed},
      {"third dot", good + ".x", TokenVerdict::Malformed},
  };
  for (const Case& c : cases) {
    // With a cap of 600 seconds, 1700000600 is the last expiry accepted and 1700000601 is TooLong.
    // At the other end an expiry equal to kNow has already passed.
    EXPECT_EQ(CheckToken(c.token, TokenCheck{kId, &secrets, kNow, 600}), c.want)
        << c.name << ": " << c.token;
  }
}

// Covers the decision for a whole request: 0 admits the page, 401 is the answer without a genuine
// token, and the 44xx codes are for pages whose token is genuine.
TEST(TokenTest, TheTokenTravelsAsASubprotocolNextToTheRelayProtocol) {
  std::vector<std::string> secrets{kSecret};
  // Listed in mixed case while the requests below use lower and upper case, so a match must not
  // depend on letter case.
  OriginPolicy origins({"https://Shop.Example.org"});
  // The rules point to the origins and secrets instead of owning them, so both must outlive every
  // AdmitPage call here.
  PageRules rules{&origins, &secrets, kNow, 600};
  std::string token = SignToken(kId, kNow + 60, kSecret);
  std::string offer = "kartoz-relay.1, kartoz-token." + token;
  // Its MAC is right and only the time has passed, hence 4401. Sent from a foreign origin it gives
  // 4403, because the origin's verdict wins over expiry.
  std::string expired = "kartoz-relay.1, kartoz-token." + SignToken(kId, kNow - 1, kSecret);
  // Well formed and unexpired, but signed with a secret that is not in the list.
  std::string forged =
      "kartoz-relay.1, kartoz-token." + SignToken(kId, kNow + 60, std::string(40, 'f'));
  std::string_view origin = "https://shop.example.org";
  struct Case {
    std::string name;
    // Without a value the request has no Origin header, which is a different case from the literal
    // text "null".
    std::optional<std::string_view> origin;
    std::string protocols;
    int want;
  } cases[] = {
      {"valid", origin, offer, 0},
      {"valid, token offered first, no blanks", origin, "kartoz-token." + token + ",kartoz-relay.1",
       0},
      {"origin in other letter case", std::string_view("HTTPS://SHOP.EXAMPLE.ORG"), offer, 0},
      // A genuine token: the page is told why after the upgrade.
      {"no Origin", std::nullopt, offer, 4403},
      {"foreign Origin", std::string_view("https://evil.example"), offer, 4403},
      {"Origin with a port the list lacks", std::string_view("https://shop.example.org:8443"),
       offer, 4403},
      {"null Origin", std::string_view("null"), offer, 4403},
      {"expired", origin, expired, 4401},
      {"expired, foreign Origin", std::string_view("https://evil.example"), expired, 4403},
      // No genuine token: nothing but 401, whatever else is wrong.
      {"forged token, foreign Origin", std::string_view("https://evil.example"), forged, 401},
      {"forged token", origin, forged, 401},
      {"no token", origin, "kartoz-relay.1", 401},
      {"relay protocol missing", origin, "kartoz-token." + token, 401},
      {"two tokens", origin, offer + ", kartoz-token." + token, 401},
      {"nothing offered", origin, "", 401},
  };
  for (const Case& c : cases) {
    Admission admission = AdmitPage(PageRequest{c.origin, c.protocols, kId}, rules);
    EXPECT_EQ(admission.status, c.want) << c.name << " (" << admission.why << ")";
  }
}

}  // namespace
}  // namespace kartozweb::relay
