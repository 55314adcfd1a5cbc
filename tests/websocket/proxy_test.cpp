#include "tests/support/proxies.hpp"
#include "tests/websocket/helpers.hpp"

namespace kartozweb::websocket {
namespace {

using testing::Microsocks;
using testing::ProxyCredentials;
using testing::Tinyproxy;
using testing::WsPeer;
using testing::WsPeerOptions;
using testing::WsScript;

using ProxyInEachThreading = InEachThreading;
INSTANTIATE_TEST_SUITE_P(Threading, ProxyInEachThreading, ::testing::ValuesIn(kEachThreading),
                         InEachThreading::Name);

// Opens `url` with the given proxy variables and checks one message each way.
void ExpectRoundTrip(Threading threading, WsPeer& peer, const std::string& url,
                     std::map<std::string, std::string> env) {
  Connection conn(threading);
  auto failure = conn.Open(url, Options{{}, Env(std::move(env))});
  ASSERT_FALSE(failure) << failure->text;
  auto read = conn.Read();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->data, "through");
  EXPECT_FALSE(conn.WriteText("back"));
  // The peer closes once its script is done; answering promptly lets it exit.
  auto end = conn.Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().close_status, 1000) << end.error().text;
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data, "back");
}

Failure ExpectOpenFails(Threading threading, const std::string& url,
                        std::map<std::string, std::string> env) {
  Connection conn(threading);
  auto failure = conn.Open(url, Options{{}, Env(std::move(env))});
  EXPECT_TRUE(failure);
  if (!failure) return {};
  EXPECT_EQ(failure->code, Error::ConnectFailed) << failure->text;
  return *failure;
}

WsScript Exchange() { return WsScript().SendText("through").Recv(); }

TEST_P(ProxyInEachThreading, TunnelsThroughHttpProxy) {
  Tinyproxy proxy;
  WsPeer wss(Exchange(), WsPeerOptions().Tls());
  ExpectRoundTrip(GetParam(), wss, wss.Url(), {{"HTTPS_PROXY", proxy.Url()}});
  WsPeer ws(Exchange(), WsPeerOptions{});
  ExpectRoundTrip(GetParam(), ws, ws.Url(), {{"http_proxy", proxy.Url()}});
  // Both went through the proxy, not around it.
  EXPECT_NE(proxy.Log().find("CONNECT localhost:" + std::to_string(wss.port())), std::string::npos)
      << proxy.Log();
  EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(ws.port())), std::string::npos)
      << proxy.Log();
}

TEST_P(ProxyInEachThreading, HttpProxyCredentialsAreSentAndNeverShown) {
  Tinyproxy proxy(Tinyproxy::Options().BasicAuth("alice", "secret7"));
  WsPeer peer(Exchange(), WsPeerOptions().Tls());
  // Percent-encoded in the URL, sent decoded.
  ExpectRoundTrip(GetParam(), peer, peer.Url(), {{"HTTPS_PROXY", proxy.Url("al%69ce:s%65cret7")}});

  Failure refused =
      ExpectOpenFails(GetParam(), peer.Url(), {{"HTTPS_PROXY", proxy.Url("alice:wrongpass")}});
  EXPECT_EQ(refused.text, "proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                              " refused CONNECT to localhost:" + std::to_string(peer.port()) +
                              ": 401 Unauthorized");
}

TEST_P(ProxyInEachThreading, HttpProxyThatRefusesTheTunnel) {
  Tinyproxy proxy(Tinyproxy::Options().ConnectPorts({1}));
  WsPeer peer(Exchange(), WsPeerOptions().Tls());
  Failure refused = ExpectOpenFails(GetParam(), peer.Url(), {{"HTTPS_PROXY", proxy.Url()}});
  EXPECT_EQ(refused.text, "proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                              " refused CONNECT to localhost:" + std::to_string(peer.port()) +
                              ": 403 Access violation");
}

TEST_P(ProxyInEachThreading, TunnelsThroughSocks5Proxy) {
  Microsocks proxy;
  for (const char* scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    WsPeer peer(Exchange(), WsPeerOptions().Tls());
    ExpectRoundTrip(GetParam(), peer, peer.Url(), {{"HTTPS_PROXY", proxy.Url(scheme)}});
  }
}

TEST_P(ProxyInEachThreading, Socks5ProxyCredentials) {
  Microsocks proxy(ProxyCredentials{"bob", "p@ss:word"});
  WsPeer peer(Exchange(), WsPeerOptions().Tls());
  ExpectRoundTrip(GetParam(), peer, peer.Url(),
                  {{"HTTPS_PROXY", proxy.Url("socks5h", "bob:p%40ss%3Aword")}});

  std::string label = "SOCKS5 proxy 127.0.0.1:" + std::to_string(proxy.port());
  Failure wrong =
      ExpectOpenFails(GetParam(), peer.Url(), {{"HTTPS_PROXY", proxy.Url("socks5h", "bob:nope")}});
  EXPECT_EQ(wrong.text, label + ": rejected the username and password");
  Failure none = ExpectOpenFails(GetParam(), peer.Url(), {{"HTTPS_PROXY", proxy.Url("socks5h")}});
  EXPECT_EQ(none.text, label + ": requires authentication");
}

TEST_P(ProxyInEachThreading, NoProxyBypassesADeadProxy) {
  std::uint16_t dead = testing::FreeTcpPort();
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(dead);
  WsPeer peer(Exchange(), WsPeerOptions().Tls());

  Failure failure = ExpectOpenFails(GetParam(), peer.Url(), {{"HTTPS_PROXY", dead_proxy}});
  EXPECT_EQ(failure.text, "proxy 127.0.0.1:" + std::to_string(dead) + ": connect to 127.0.0.1:" +
                              std::to_string(dead) + ": Connection refused");
  ExpectRoundTrip(GetParam(), peer, peer.Url(),
                  {{"HTTPS_PROXY", dead_proxy}, {"NO_PROXY", "example.com, localhost"}});
}

}  // namespace
}  // namespace kartozweb::websocket
