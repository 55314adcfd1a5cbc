#include "websocket/endpoint.hpp"

#include <gtest/gtest.h>

namespace kartozweb::websocket {
namespace {

struct Accepted {
  const char* url;
  bool secure;
  const char* host;
  bool is_ip;
  std::uint16_t port;
  const char* host_header;
  const char* target;
};

TEST(ParseEndpoint, AcceptsWsAndWssUrls) {
  const Accepted cases[] = {
      {"wss://relay.example/ch/1?x=%20y", true, "relay.example", false, 443, "relay.example",
       "/ch/1?x=%20y"},
      {"WSS://Relay.Example:8443", true, "Relay.Example", false, 8443, "Relay.Example:8443", "/"},
      {"ws://127.0.0.1:9000/p", false, "127.0.0.1", true, 9000, "127.0.0.1:9000", "/p"},
      {"ws://h?q", false, "h", false, 80, "h", "/?q"},
      {"wss://[::1]:4443/a#frag", true, "::1", true, 4443, "[::1]:4443", "/a"},
      {"wss://a-b.c0/", true, "a-b.c0", false, 443, "a-b.c0", "/"},
      {"ws://h:65535", false, "h", false, 65535, "h:65535", "/"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = ParseEndpoint(c.url);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->secure, c.secure);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->host_is_ip, c.is_ip);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->host_header, c.host_header);
    EXPECT_EQ(e->target, c.target);
  }
}

TEST(ParseEndpoint, RefusesUrlsThatCouldReachAnotherHost) {
  struct Refused {
    const char* url;
    const char* why;  // part of the error text
  };
  const Refused cases[] = {
      {"https://relay.example/", "unsupported URL scheme \"https\""},
      {"//relay.example/", "unsupported URL scheme \"\""},
      {"wss://user:secret@relay.example/", "user information"},
      {"wss://@relay.example/", "user information"},
      {"wss://relay%2eexample/", "has characters other than"},
      {"wss://evil.example%00.relay.example/", "has characters other than"},
      {"wss://relay_example/", "has characters other than"},
      {"wss://relay.example\\@evil.example/", "invalid URL"},
      {"wss://relay.example:0/", "port \"0\""},
      {"wss://relay.example:65536/", "port \"65536\""},
      {"wss://relay.example:99999999999999999999/", "port \"99999999999999999999\""},
      {"wss://relay.example:/", "port \"\""},
      {"wss:///path", "no host"},
      {"wss://[v1.x]/", "no host"},
      {"not a url", "invalid URL"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = ParseEndpoint(c.url);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(c.why), std::string::npos) << e.error();
    EXPECT_EQ(e.error().find("secret"), std::string::npos) << "credentials in: " << e.error();
  }
}

}  // namespace
}  // namespace kartozweb::websocket
