#include "websocket/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kartozweb::websocket {
namespace {

Environment FakeEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Endpoint At(const char* url) { return *ParseEndpoint(url); }

TEST(SelectProxy, PicksTheVariableForTheScheme) {
  using Kind = ProxyServer::Kind;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    std::optional<Kind> kind;  // nullopt: direct
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"nothing set", {}, "wss://relay.example/", std::nullopt, "", 0},
      {"https proxy for wss",
       {{"HTTPS_PROXY", "http://p1:3128"}, {"HTTP_PROXY", "http://p2:3128"}},
       "wss://relay.example/",
       Kind::Http,
       "p1",
       3128},
      {"wss falls back to http proxy",
       {{"HTTP_PROXY", "http://p2:3128"}},
       "wss://relay.example/",
       Kind::Http,
       "p2",
       3128},
      {"ws ignores https proxy",
       {{"HTTPS_PROXY", "http://p1:3128"}},
       "ws://relay.example/",
       std::nullopt,
       "",
       0},
      {"ws uses http proxy",
       {{"HTTPS_PROXY", "http://p1:1"}, {"HTTP_PROXY", "p2:8080"}},
       "ws://relay.example/",
       Kind::Http,
       "p2",
       8080},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "wss://relay.example/",
       Kind::Http,
       "upper",
       1},
      {"lower case read",
       {{"https_proxy", "http://lower:2"}},
       "wss://relay.example/",
       Kind::Http,
       "lower",
       2},
      {"empty upper case counts as unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}},
       "wss://relay.example/",
       Kind::Http,
       "lower",
       2},
      {"no scheme means http, default port 80",
       {{"HTTPS_PROXY", "proxy.example"}},
       "wss://relay.example/",
       Kind::Http,
       "proxy.example",
       80},
      {"socks5 default port",
       {{"HTTPS_PROXY", "socks5://s"}},
       "wss://relay.example/",
       Kind::Socks5,
       "s",
       1080},
      {"socks5h",
       {{"HTTPS_PROXY", "SOCKS5H://[::1]:9050"}},
       "wss://relay.example/",
       Kind::Socks5h,
       "::1",
       9050},
      {"loopback is proxied too",
       {{"HTTPS_PROXY", "http://p:1"}},
       "wss://127.0.0.1/",
       Kind::Http,
       "p",
       1},
      {"NO_PROXY bypass",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example"}},
       "wss://relay.example/",
       std::nullopt,
       "",
       0},
      {"no_proxy read",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "relay.example"}},
       "wss://relay.example/",
       std::nullopt,
       "",
       0},
      {"NO_PROXY upper case wins",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "*"}},
       "wss://relay.example/",
       Kind::Http,
       "p",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = SelectProxy(At(c.url), FakeEnvironment(c.env));
    ASSERT_TRUE(proxy) << proxy.error();
    ASSERT_EQ(proxy->has_value(), c.kind.has_value());
    if (!c.kind) continue;
    EXPECT_EQ((*proxy)->kind, *c.kind);
    EXPECT_EQ((*proxy)->host, c.host);
    EXPECT_EQ((*proxy)->port, c.port);
  }
}

TEST(SelectProxy, DecodesCredentialsAndKeepsThemOutOfTexts) {
  auto proxy =
      SelectProxy(At("wss://relay.example/"),
                  FakeEnvironment({{"HTTPS_PROXY", "http://al%69ce:p%40ss%3Aw@127.0.0.1:18888"}}));
  ASSERT_TRUE(proxy && *proxy);
  EXPECT_EQ((*proxy)->username, "alice");
  EXPECT_EQ((*proxy)->password, "p@ss:w");
  EXPECT_EQ((*proxy)->Describe(), "proxy 127.0.0.1:18888");

  auto user_only = SelectProxy(At("wss://relay.example/"),
                               FakeEnvironment({{"HTTPS_PROXY", "socks5://bob@s:1"}}));
  ASSERT_TRUE(user_only && *user_only);
  EXPECT_EQ((*user_only)->username, "bob");
  EXPECT_EQ((*user_only)->password, "");
  EXPECT_EQ((*user_only)->Describe(), "SOCKS5 proxy s:1");
}

TEST(SelectProxy, RefusesUnusableProxyValuesWithoutEchoingThem) {
  const char* values[] = {"https://user:secret@p:443", "ftp://user:secret@p",
                          "http://user:secret@p:99999", "http://user:secret@p%41/"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    auto proxy = SelectProxy(At("wss://relay.example/"), FakeEnvironment({{"HTTPS_PROXY", value}}));
    ASSERT_FALSE(proxy);
    EXPECT_NE(proxy.error().find("HTTPS_PROXY"), std::string::npos) << proxy.error();
    EXPECT_EQ(proxy.error().find("secret"), std::string::npos) << proxy.error();
  }
}

TEST(BypassesProxy, ReadsNoProxyEntries) {
  struct Case {
    const char* no_proxy;
    const char* host;
    std::uint16_t port;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything.example", 443, true},
      {"", "relay.example", 443, false},
      {"relay.example", "relay.example", 443, true},
      {"relay.example", "sub.relay.example", 443, true},
      {"relay.example", "evilrelay.example", 443, false},
      {"RELAY.example", "relay.EXAMPLE", 443, true},
      {".relay.example", "relay.example", 443, false},
      {".relay.example", "sub.relay.example", 443, true},
      {"*.relay.example", "sub.relay.example", 443, true},
      {"*.relay.example", "relay.example", 443, false},
      {"relay.example:8443", "relay.example", 443, false},
      {"relay.example:8443", "relay.example", 8443, true},
      {" other.example , relay.example ", "relay.example", 443, true},
      {"other.example,,", "relay.example", 443, false},
      {"127.0.0.1", "127.0.0.1", 443, true},
      {"127.0.0.1", "localhost", 443, false},
      {"localhost", "127.0.0.1", 443, false},
      {"127.0.0.1:8443", "127.0.0.1", 443, false},
      {"127.0.0.1:8443", "127.0.0.1", 8443, true},
      {"10.0.0.0/8", "10.20.30.40", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"192.168.1.0/25", "192.168.1.127", 443, true},
      {"192.168.1.0/25", "192.168.1.128", 443, false},
      {"::1", "::1", 443, true},
      {"[::1]:4443", "::1", 4443, true},
      {"[::1]:4443", "::1", 443, false},
      {"fd00::/8", "fd12::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"0::1", "::1", 443, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(BypassesProxy(c.no_proxy, c.host, c.port), c.bypass);
  }
}

}  // namespace
}  // namespace kartozweb::websocket
