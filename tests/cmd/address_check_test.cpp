// The one check that the launch address and every SAM endpoint pass: each rule, the order
// in which they apply, and what each refusal carries.
#include "cmd/kartozweb/address_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kartozweb::app {
namespace {

TEST(CheckAddress, EachRuleInItsOrder) {
  Config cfg = DefaultConfig();
  cfg.allowed_schemes = {"wss", "ws"};
  cfg.allowed_host_domains = {"sam.example", "127.0.0.1"};
  struct Case {
    std::string address;
    std::optional<AddressRule> rule;  // nothing: accepted
    std::string detail;
  };
  const Case cases[] = {
      {"wss://sam.example/s/1", std::nullopt, ""},
      {"WsS://eu.sam.example:8443/s?x=1", std::nullopt, ""},
      {"ws://127.0.0.1:9000/", std::nullopt, ""},
      {"wss://sam.example/@evil.test", std::nullopt, ""},
      {"wss://sam.example:65535", std::nullopt, ""},
      {"wss://sam.example/a b", AddressRule::Syntax, "leftover"},
      {"wss://sam.example\\@evil.test/", AddressRule::Syntax, "leftover"},
      {"https://sam.example/", AddressRule::Scheme, "https"},
      {"", AddressRule::Scheme, ""},
      {"sam.example", AddressRule::Scheme, ""},
      {"wss://evil.test/", AddressRule::Host, ""},
      {"wss://evilsam.example/", AddressRule::Host, ""},
      {"wss://sam.example.evil.test/", AddressRule::Host, ""},
      {"wss://127.0.0.2/", AddressRule::Host, ""},
      {"wss://[::1]/", AddressRule::Host, ""},
      {"wss://localhost/", AddressRule::Host, ""},
      // The host rule comes first: a foreign host is refused as such, whatever else it has.
      {"wss://sam.example@evil.test/", AddressRule::Host, ""},
      {"wss://evil.test@sam.example/", AddressRule::UserInfo, ""},
      {"wss://:@sam.example/", AddressRule::UserInfo, ""},
      {"wss://x%2f.sam.example/", AddressRule::EncodedHost, ""},
      {"wss://%73am.example/", AddressRule::Host, ""},
      {"wss://sam.example:0/", AddressRule::Port, "0"},
      {"wss://sam.example:65536/", AddressRule::Port, "65536"},
      {"wss://sam.example:000443/", AddressRule::Port, "000443"},
      {"wss://sam.example:/", AddressRule::Port, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto refusal = CheckAddress(c.address, cfg);
    if (!c.rule) {
      EXPECT_FALSE(refusal) << static_cast<int>(refusal->rule);
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->rule, *c.rule);
    EXPECT_EQ(refusal->detail, c.detail);
  }
}

TEST(CheckAddress, TheEmptySchemeAllowedStillNeedsAnAbsoluteAddress) {
  Config cfg = DefaultConfig();
  cfg.allowed_schemes = {""};
  auto refusal = CheckAddress("//kartoz.example/", cfg);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rule, AddressRule::Absolute);
  cfg.allowed_schemes = {};
  refusal = CheckAddress("wss://kartoz.example/", cfg);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rule, AddressRule::Scheme);
}

}  // namespace
}  // namespace kartozweb::app
