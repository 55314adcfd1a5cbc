// No peer can hold a connection: closing handshakes that the peer never finishes,
// openings that never answer or answer a byte at a time (directly and through proxies),
// writes to a peer that stopped reading. Each peer here misbehaves on purpose
// (raw_peer.py, a silent listener, real proxies pointed at them).
#include <functional>
#include <future>

#include "tests/support/proxies.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/websocket/helpers.hpp"

namespace kartozweb::websocket {
namespace {

using namespace std::chrono_literals;
using testing::Microsocks;
using testing::RawPeer;
using testing::RawPeerOptions;
using testing::RawScript;
using testing::SilentListener;
using testing::Tinyproxy;

// Far beyond every limit in force here: only a connection that waits for its peer without
// end gets there. The call is then aborted so that the test can report it.
constexpr auto kHang = 20s;

template <class T>
T WithoutHanging(Connection& conn, std::function<T()> call) {
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(kHang) == std::future_status::timeout) {
    ADD_FAILURE() << "still waiting for the peer after " << kHang.count() << " s";
    conn.CloseNetwork();
  }
  return result.get();
}

Expected<Message, Failure> ReadWithoutHanging(Connection& conn) {
  return WithoutHanging<Expected<Message, Failure>>(conn, [&conn] { return conn.Read(); });
}

std::optional<Failure> OpenWithoutHanging(Connection& conn, const std::string& url,
                                          const Options& options) {
  return WithoutHanging<std::optional<Failure>>(conn, [&] { return conn.Open(url, options); });
}

class BoundedWaits : public OverBothTransports {
 protected:
  RawPeerOptions Peer() const { return Tls() ? RawPeerOptions().Tls() : RawPeerOptions(); }
};

INSTANTIATE_TEST_SUITE_P(Transports, BoundedWaits,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kEachThreading)),
                         OverBothTransports::Name);

using OpeningInEachThreading = InEachThreading;
INSTANTIATE_TEST_SUITE_P(Threading, OpeningInEachThreading, ::testing::ValuesIn(kEachThreading),
                         InEachThreading::Name);

// The peer's close frame is answered, then the peer neither answers (no close_notify
// either) nor ends TCP: the read reports the peer's status and we end TCP ourselves.
TEST_P(BoundedWaits, PeerThatClosesAndThenHoldsTcpCannotHoldTheRead) {
  RawPeer peer(RawScript().Handshake().Close(1001).Hold(kHang.count()), Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;

  auto read = ReadWithoutHanging(conn);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, Error::Closed) << read.error().text;
  EXPECT_EQ(read.error().close_status, 1001) << read.error().text;
  auto echo = peer.WaitFor("close");
  ASSERT_TRUE(echo) << peer.Log();
  EXPECT_EQ(echo->code, 1001);
  EXPECT_TRUE(peer.WaitFor("gone")) << "we never closed TCP";
  EXPECT_FALSE(peer.WaitFor("held", 0ms));
}

// Our 1009 is ignored: the peer goes on holding TCP, and sends nothing more than the
// header of its oversized frame (payload bytes would end our wait for its close early).
// The read still says why it ended.
TEST_P(BoundedWaits, PeerThatIgnoresOur1009CannotHoldTheRead) {
  RawPeer peer(RawScript().Handshake().SendHeaderOnly(2000).Hold(kHang.count()), Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  conn.SetReadLimit(1000);

  auto read = ReadWithoutHanging(conn);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, Error::MessageTooBig) << read.error().text;
  auto close = peer.WaitFor("close");
  ASSERT_TRUE(close) << peer.Log();
  EXPECT_EQ(close->code, 1009);
  EXPECT_TRUE(peer.WaitFor("gone")) << "we never closed TCP";
  EXPECT_FALSE(peer.WaitFor("held", 0ms));
}

// The peer stops reading; a message too big for the socket buffers cannot be written.
TEST_P(BoundedWaits, WriteToAPeerThatStoppedReadingFails) {
  RawPeer peer(RawScript().Handshake().Stall(kHang.count()), Peer());
  Options options = Direct();
  options.limits.write = 1s;
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), options);
  ASSERT_FALSE(failure) << failure->text;

  const std::string big(64 << 20, 'a');
  auto write = WithoutHanging<std::optional<Failure>>(conn, [&] { return conn.WriteText(big); });
  ASSERT_TRUE(write);
  EXPECT_EQ(write->code, Error::Failed);
  EXPECT_EQ(write->text, "write failed: not finished within 1s");
  auto blocked = conn.WriteText("next");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->code, Error::Unwritable);
  EXPECT_EQ(blocked->text, "an earlier write failed: not finished within 1s");
  auto read = ReadWithoutHanging(conn);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "connection closed: a write did not finish within 1s");
}

// Openings that never finish: one deadline for all steps together, so a peer that sends a
// byte every half second (which would satisfy any per-read limit) fails as surely as a
// silent one. Each failure names the step that was running.
TEST_P(OpeningInEachThreading, OpeningThatNeverFinishesFails) {
  constexpr char kLimitText[] =
      " did not finish within 1.5s (the limit for opening the connection)";
  SilentListener silent;
  const std::string silent_at = "127.0.0.1:" + std::to_string(silent.port());
  RawPeer http_drip(RawScript().Drip("HTTP/1.1 101 Switching Protocols\r\n", "X-Drip: a\r\n", 0.5));
  // A TLS record header that announces 16 KiB, then the record's bytes one at a time.
  RawPeer tls_drip(
      RawScript().Drip(std::string("\x16\x03\x03\x40\x00", 5), std::string(1, '\0'), 0.5));
  RawPeer proxy_drip(
      RawScript().Drip("HTTP/1.1 200 Connection established\r\n", "X-Drip: a\r\n", 0.5));
  Tinyproxy tinyproxy;
  Microsocks microsocks;
  const std::string target = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> env;
    Error kind;
    std::string step;
  };
  const std::string fake = "proxy " + silent_at;
  const std::string fake_socks = "SOCKS5 proxy " + silent_at;
  const std::string dripping = "proxy 127.0.0.1:" + std::to_string(proxy_drip.port());
  const std::string somewhere = "127.0.0.1:" + std::to_string(http_drip.port());
  const Case cases[] = {
      {"silent server, ws",
       "ws://" + target + "/",
       {},
       Error::ConnectFailed,
       "WebSocket handshake with " + target},
      {"silent server, wss",
       "wss://" + target + "/",
       {},
       Error::Tls,
       "tls: handshake with " + target},
      {"server drips its HTTP answer",
       http_drip.Url(),
       {},
       Error::ConnectFailed,
       "WebSocket handshake with " + somewhere},
      {"server drips a TLS record",
       "wss://127.0.0.1:" + std::to_string(tls_drip.port()) + "/",
       {},
       Error::Tls,
       "tls: handshake with 127.0.0.1:" + std::to_string(tls_drip.port())},
      {"tinyproxy to a silent server, wss",
       "wss://" + target + "/",
       {{"HTTPS_PROXY", tinyproxy.Url()}},
       Error::Tls,
       "tls: handshake with " + target},
      {"microsocks to a silent server, ws",
       "ws://" + target + "/",
       {{"HTTP_PROXY", microsocks.Url()}},
       Error::ConnectFailed,
       "WebSocket handshake with " + target},
      {"silent HTTP proxy",
       "wss://" + somewhere + "/",
       {{"HTTPS_PROXY", "http://" + silent_at}},
       Error::ConnectFailed,
       fake + ": tunnel to " + somewhere},
      {"silent SOCKS5 proxy",
       "wss://" + somewhere + "/",
       {{"HTTPS_PROXY", "socks5h://" + silent_at}},
       Error::ConnectFailed,
       fake_socks + ": tunnel to " + somewhere},
      {"HTTP proxy drips its answer",
       "wss://" + somewhere + "/",
       {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy_drip.port())}},
       Error::ConnectFailed,
       dripping + ": tunnel to " + somewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options{{}, Env(c.env)};
    options.limits.open = 1500ms;
    Connection conn(GetParam());
    auto failure = OpenWithoutHanging(conn, c.url, options);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, c.kind) << failure->text;
    EXPECT_EQ(failure->text, c.step + kLimitText);
    ASSERT_TRUE(conn.WriteBlocked());
  }
  EXPECT_TRUE(http_drip.WaitFor("ended")) << "the dripping server's connection was left open";
}

}  // namespace
}  // namespace kartozweb::websocket
