// The opening's steps as an observer sees them, and the closing handshake started by us,
// against real peers and proxies on loopback.
#include <gmock/gmock.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/websocket/helpers.hpp"

namespace kartozweb::websocket {
namespace {

using namespace std::chrono_literals;
using testing::Microsocks;
using testing::Tinyproxy;
using testing::WsPeer;
using testing::WsPeerOptions;
using testing::WsScript;

struct Step {
  OpenStep step;
  std::string peer;
  bool to_proxy;
  bool ok;
};

std::string Show(const std::vector<OpenStepReport>& reports) {
  std::string out;
  for (const OpenStepReport& r : reports) {
    out += std::to_string(static_cast<int>(r.step)) + " " + r.peer +
           (r.to_proxy ? " (proxy)" : "") + (r.failure ? " failed: " + r.failure->text : " ok") +
           "\n";
  }
  return out;
}

TEST_F(PeerTest, TheObserverSeesEachStepWithItsOutcomeAndTime) {
  const testing::TlsFiles& tls = testing::TlsFiles::Get();
  WsPeer ws(WsScript(), WsPeerOptions().Connections(2));
  WsPeer wss(WsScript(), WsPeerOptions().Tls().Connections(2));
  WsPeer untrusted(WsScript(), WsPeerOptions().Certificate(tls.untrusted_cert, tls.untrusted_key));
  WsPeer not_websocket(WsScript(), WsPeerOptions().Tls().RefuseStatus(404));
  Tinyproxy http_proxy;
  Tinyproxy refusing_proxy(Tinyproxy::Options().ConnectPorts({1}));
  Microsocks socks_proxy;
  const std::uint16_t closed_port = testing::FreeTcpPort();

  const std::string ws_at = "127.0.0.1:" + std::to_string(ws.port());
  const std::string wss_at = "localhost:" + std::to_string(wss.port());
  const std::string http_at = "127.0.0.1:" + std::to_string(http_proxy.port());
  const std::string refusing_at = "127.0.0.1:" + std::to_string(refusing_proxy.port());
  const std::string socks_at = "127.0.0.1:" + std::to_string(socks_proxy.port());
  const std::string closed_at = "127.0.0.1:" + std::to_string(closed_port);
  using enum OpenStep;
  struct Case {
    std::string name, url, proxy;  // proxy: HTTPS_PROXY and HTTP_PROXY; empty: none
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"ws, direct",
       ws.Url(),
       "",
       {{Lookup, "127.0.0.1", false, true},
        {Connect, ws_at, false, true},
        {Handshake, ws_at, false, true}}},
      {"wss, direct",
       wss.Url(),
       "",
       {{Lookup, "localhost", false, true},
        {Connect, wss_at, false, true},
        {Tls, wss_at, false, true},
        {Handshake, wss_at, false, true}}},
      {"wss through an HTTP proxy",
       wss.Url(),
       http_proxy.Url(),
       {{Lookup, "127.0.0.1", true, true},
        {Connect, http_at, true, true},
        {HttpTunnel, http_at, true, true},
        {Tls, wss_at, false, true},
        {Handshake, wss_at, false, true}}},
      {"ws through a SOCKS5 proxy",
       ws.Url(),
       socks_proxy.Url(),
       {{Lookup, "127.0.0.1", true, true},
        {Connect, socks_at, true, true},
        {SocksTunnel, socks_at, true, true},
        {Handshake, ws_at, false, true}}},
      {"proxy down",
       wss.Url(),
       "http://" + closed_at,
       {{Lookup, "127.0.0.1", true, true}, {Connect, closed_at, true, false}}},
      {"proxy refuses the tunnel",
       wss.Url(),
       refusing_proxy.Url(),
       {{Lookup, "127.0.0.1", true, true},
        {Connect, refusing_at, true, true},
        {HttpTunnel, refusing_at, true, false}}},
      {"untrusted certificate",
       untrusted.Url(),
       "",
       {{Lookup, "localhost", false, true},
        {Connect, "localhost:" + std::to_string(untrusted.port()), false, true},
        {Tls, "localhost:" + std::to_string(untrusted.port()), false, false}}},
      {"not a WebSocket server",
       not_websocket.Url(),
       "",
       {{Lookup, "localhost", false, true},
        {Connect, "localhost:" + std::to_string(not_websocket.port()), false, true},
        {Tls, "localhost:" + std::to_string(not_websocket.port()), false, true},
        {Handshake, "localhost:" + std::to_string(not_websocket.port()), false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OpenStepReport> seen;
    Options options = c.proxy.empty()
                          ? Direct()
                          : Options{{}, Env({{"HTTPS_PROXY", c.proxy}, {"HTTP_PROXY", c.proxy}})};
    options.observe_opening = [&seen](const OpenStepReport& r) { seen.push_back(r); };
    Connection conn;
    const std::optional<Failure> failure = conn.Open(c.url, options);

    ASSERT_EQ(seen.size(), c.steps.size()) << Show(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].step, c.steps[i].step) << Show(seen);
      EXPECT_EQ(seen[i].peer, c.steps[i].peer);
      EXPECT_EQ(seen[i].to_proxy, c.steps[i].to_proxy);
      EXPECT_EQ(!seen[i].failure, c.steps[i].ok) << Show(seen);
      EXPECT_GT(seen[i].took, 0ns);
    }
    // The failed step carries exactly what Open returned.
    ASSERT_EQ(failure.has_value(), !c.steps.back().ok) << (failure ? failure->text : "");
    if (failure) {
      ASSERT_TRUE(seen.back().failure);
      EXPECT_EQ(seen.back().failure->text, failure->text);
      EXPECT_EQ(seen.back().failure->code, failure->code);
    }
  }
}

// A step cut short by the opening limit is reported with the failure Open gives for it.
TEST_F(PeerTest, AStepThatOutlastsTheOpeningLimitIsObservedAsSuch) {
  testing::SilentListener silent;
  std::vector<OpenStepReport> seen;
  Options options = Direct();
  options.limits.open = 200ms;
  options.observe_opening = [&seen](const OpenStepReport& r) { seen.push_back(r); };
  Connection conn;
  const std::optional<Failure> failure =
      conn.Open("wss://localhost:" + std::to_string(silent.port()) + "/", options);
  ASSERT_TRUE(failure);
  ASSERT_EQ(seen.size(), 3u) << Show(seen);
  EXPECT_EQ(seen[2].step, OpenStep::Tls);
  ASSERT_TRUE(seen[2].failure);
  EXPECT_EQ(seen[2].failure->text, failure->text);
  EXPECT_THAT(failure->text, ::testing::HasSubstr("did not finish within 200ms"));
}

class CloseOverBothTransports : public PeerTest, public ::testing::WithParamInterface<bool> {
 protected:
  WsPeerOptions Peer() const { return GetParam() ? WsPeerOptions().Tls() : WsPeerOptions(); }
};

INSTANTIATE_TEST_SUITE_P(Transports, CloseOverBothTransports, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "wss" : "ws";
                         });

TEST_P(CloseOverBothTransports, ThePeerSeesTheStatusAndAnswers) {
  for (const std::uint16_t status : {std::uint16_t{1000}, std::uint16_t{4001}}) {
    SCOPED_TRACE(status);
    WsPeer peer(WsScript().WaitClose(), Peer());
    Connection conn;
    auto failure = conn.Open(peer.Url(), Direct());
    ASSERT_FALSE(failure) << failure->text;
    // Statuses that only describe a close are refused without spoiling the connection.
    for (const std::uint16_t unsendable :
         {std::uint16_t{999}, std::uint16_t{1005}, std::uint16_t{1006}, std::uint16_t{1015},
          std::uint16_t{5000}}) {
      const std::optional<Failure> refused = conn.Close(unsendable);
      ASSERT_TRUE(refused) << unsendable;
      EXPECT_EQ(refused->text, "close status " + std::to_string(unsendable) + " cannot be sent");
    }
    EXPECT_EQ(conn.WriteBlocked(), std::nullopt);

    EXPECT_EQ(conn.Close(status), std::nullopt);
    auto close = peer.WaitFor("close");
    ASSERT_TRUE(close) << peer.Log();
    EXPECT_EQ(close->code, status);
    ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
    // Nothing more goes out once the close frame has.
    for (const std::optional<Failure>& later : {conn.WriteText("late"), conn.Close(1000)}) {
      ASSERT_TRUE(later);
      EXPECT_EQ(later->code, Error::Unwritable) << later->text;
    }
  }
}

// A peer that never answers the close frame (and keeps TCP open) holds Close no longer
// than the close limit, and the TCP connection ends with it.
TEST_P(CloseOverBothTransports, APeerThatDoesNotAnswerIsLeftAfterTheCloseLimit) {
  testing::RawPeer peer(testing::RawScript().Handshake().Hold(30),
                        GetParam() ? testing::RawPeerOptions().Tls() : testing::RawPeerOptions());
  Connection conn;
  Options options = Direct();
  options.limits.close = 200ms;
  auto failure = conn.Open(peer.Url(), options);
  ASSERT_FALSE(failure) << failure->text;

  const std::optional<Failure> closed = conn.Close(1000);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, Error::Failed);
  EXPECT_EQ(closed->text, "close failed: no close frame from the peer within 200ms");
  EXPECT_TRUE(peer.WaitFor("gone")) << peer.Log();
}

TEST_F(PeerTest, CloseBeforeOpenWritesNothing) {
  Connection conn;
  const std::optional<Failure> closed = conn.Close(1000);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, Error::Unwritable);
  EXPECT_EQ(closed->text, "connection is not open");
}

}  // namespace
}  // namespace kartozweb::websocket
