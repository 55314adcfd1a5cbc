// Whose a request is (the X-Forwarded-For rule), and the connection bounds by address.
#include <gtest/gtest.h>

#include "relay/sources.hpp"

namespace kartozweb::relay {
namespace {

TEST(SourcesTest, XForwardedForCountsOnlyFromTrustedProxies) {
  const std::vector<std::string> trusted{"10.0.0.1", "10.0.0.2", "::1"};
  struct Case {
    std::string peer, forwarded, want;
  } cases[] = {
      {"203.0.113.9", "198.51.100.7",
       "203.0.113.9"},  // not a proxy of ours: the header is anyone's
      {"10.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, 198.51.100.7", "198.51.100.7"},  // the client's own entries come first
      {"10.0.0.1", "198.51.100.7, 10.0.0.2", "198.51.100.7"},  // through two of our proxies
      {"10.0.0.1", "10.0.0.2", "10.0.0.2"},
      {"10.0.0.1", "not-an-address", "10.0.0.1"},
      {"10.0.0.1", "198.51.100.7, junk", "10.0.0.1"},
      {"::1", " 2001:db8:0:0::1 ", "2001:db8::1"},          // one spelling per address
      {"::ffff:10.0.0.1", "198.51.100.7", "198.51.100.7"},  // the proxy through a "::" listener
  };
  for (const Case& c : cases)
    EXPECT_EQ(RequestSource(c.peer, c.forwarded, trusted), c.want)
        << c.peer << " / " << c.forwarded;
}

TEST(SourcesTest, ConnectionsPerSecondAndHandshakesPerAddress) {
  ConnectionBounds bounds(
      SourceLimits{.max_unpaired = 1, .max_handshakes = 3, .max_new_per_second = 2});
  const auto t0 = ConnectionBounds::Clock::time_point(std::chrono::seconds(1000));
  EXPECT_FALSE(bounds.Admit("192.0.2.1", t0));
  EXPECT_FALSE(bounds.Admit("192.0.2.1", t0 + std::chrono::milliseconds(300)));
  EXPECT_EQ(bounds.Admit("192.0.2.1", t0 + std::chrono::milliseconds(600)), SourceLimit::Rate);
  EXPECT_FALSE(bounds.Admit("198.51.100.7", t0)) << "another address has its own count";
  EXPECT_FALSE(bounds.Admit("192.0.2.1", t0 + std::chrono::seconds(1))) << "a new second";
  EXPECT_EQ(bounds.Admit("192.0.2.1", t0 + std::chrono::seconds(2)), SourceLimit::Handshakes)
      << "three in progress";
  bounds.Done("192.0.2.1");
  EXPECT_FALSE(bounds.Admit("192.0.2.1", t0 + std::chrono::seconds(3)));
}

}  // namespace
}  // namespace kartozweb::relay
