/*
 * Drives a Connection against a scripted WebSocket peer or a listener that stays silent, and
 * checks both ends: what opening, reading and writing return, and what the peer recorded of
 * headers, messages and close codes. A test writes the peer's script, starts the peer, opens the
 * connection and acts on it, then waits for a record or for the peer's exit before judging what
 * arrived there. The parameterized suites repeat their tests in both threading modes, one of them
 * over ws and wss as well.
 */
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/support/threads.hpp"
#include "tests/websocket/helpers.hpp"

namespace kartozweb::websocket {
namespace {

using testing::ThreadsOfThisProcess;

using testing::SilentListener;
using testing::WsPeer;
using testing::WsPeerOptions;
using testing::WsScript;

// Ties the peer to the fixture's transport parameter: a peer started with Peer() serves TLS
// exactly when Tls() holds, and its Url() then has the matching scheme.
class WsOverBothTransports : public OverBothTransports {
 protected:
  WsPeerOptions Peer() const { return Tls() ? WsPeerOptions().Tls() : WsPeerOptions(); }
};

// Combine forms all pairs, so a test of this suite runs for plain and TLS with each entry of
// kEachThreading.
INSTANTIATE_TEST_SUITE_P(Transports, WsOverBothTransports,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kEachThreading)),
                         OverBothTransports::Name);

using ConnectionInEachThreading = InEachThreading;
// The alias gives these tests a suite name of their own over a shared fixture. The parameter is
// the threading mode alone, so each test picks a plain or a TLS peer itself.
INSTANTIATE_TEST_SUITE_P(Threading, ConnectionInEachThreading, ::testing::ValuesIn(kEachThreading),
                         InEachThreading::Name);

// Checks that a read ended with the peer's close. The ASSERT leaves this helper but not the
// calling test, so a caller must not rely on `read` holding a failure afterwards.
void ExpectClosed(const Expected<Message, Failure>& read, int status, const std::string& reason) {
  ASSERT_FALSE(read) << "got a message: " << read->data;
  EXPECT_EQ(read.error().code, Error::Closed) << read.error().text;
  EXPECT_EQ(read.error().close_status, status) << read.error().text;
  EXPECT_EQ(read.error().close_reason, reason);
}

TEST_P(WsOverBothTransports, ExchangesWholeMessagesWithPlainHandshakeHeaders) {
  // Recv stands before Close so that the peer holds its close frame back until the client's
  // message is in. Otherwise the client's write could meet a connection that is already closing.
  WsPeer peer(WsScript()
                  .SendText("hello \xc3\xa9")
                  .SendBinary(std::string("\x00\x01\xff", 3))
                  .Recv()
                  .Close(1000, "done"),
              Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url("/chan/1?x=y"), Direct());
  ASSERT_FALSE(failure) << failure->text;

  auto text = conn.Read();
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(text->type, MessageType::Text);
  EXPECT_EQ(text->data, "hello \xc3\xa9");
  auto binary = conn.Read();
  ASSERT_TRUE(binary) << binary.error().text;
  EXPECT_EQ(binary->type, MessageType::Binary);
  // The explicit length keeps the leading zero byte: made from the bare literal, the expected
  // string would be empty.
  EXPECT_EQ(binary->data, std::string("\x00\x01\xff", 3));
  // Writes return an optional failure, so false means that the message was written.
  EXPECT_FALSE(conn.WriteText("from client \n"));
  ExpectClosed(conn.Read(), 1000, "done");

  // Waiting for the exit first means that the peer has written all its records before they are
  // counted below.
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  auto connected = peer.WaitFor("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->path, "/chan/1?x=y");
  // nullopt asks for a header that is absent: one sent with an empty value would not compare
  // equal.
  EXPECT_EQ(connected->Header("Origin"), std::nullopt);
  EXPECT_EQ(connected->Header("Sec-WebSocket-Extensions"), std::nullopt);
  EXPECT_EQ(connected->Header("Sec-WebSocket-Protocol"), std::nullopt);
  EXPECT_EQ(connected->Header("Cookie"), std::nullopt);
  EXPECT_EQ(connected->Header("Host"), peer.Url("").substr(Tls() ? 6 : 5));
  EXPECT_NE(connected->Header("User-Agent").value_or(""), "");
  auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "text");
  EXPECT_EQ(messages[0].data, "from client \n");
  auto echo = peer.WaitFor("close");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->code, 1000);
}

TEST_P(WsOverBothTransports, ReportsHowThePeerEnded) {
  struct Case {
    const char* name;
    WsScript script;
    int status;  // what the reader sees
    const char* reason;
    int echoed;  // status of our answering close frame as the peer saw it; 0: none
  };
  // 1005 and 1006 do not travel in a close frame: RFC 6455 reserves them for reporting a close
  // without a status and an end without a close frame. An empty close frame therefore shows as
  // 1005 on both sides, and a dropped connection as 1006 with nothing echoed.
  const Case cases[] = {
      {"normal close", WsScript().Close(1000), 1000, "", 1000},
      {"going away with reason", WsScript().Close(1001, "going away"), 1001, "going away", 1001},
      {"close frame without status", WsScript().CloseEmpty(), 1005, "", 1005},  // answered empty
      {"TCP dropped", WsScript().Drop(), 1006, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer(c.script, Peer());
    Connection conn(Mode());
    auto failure = conn.Open(peer.Url(), Direct());
    ASSERT_FALSE(failure) << failure->text;
    auto read = conn.Read();
    ExpectClosed(read, c.status, c.reason);
    // Every later read gives the same answer, and nothing can be written any more.
    auto again = conn.Read();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().close_status, c.status);
    auto blocked = conn.WriteText("late");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->code, Error::Unwritable) << blocked->text;
    ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
    // No wait is needed, since the peer has exited and a close record is either there by now or
    // will not come.
    auto echo = peer.WaitFor("close", std::chrono::milliseconds(0));
    EXPECT_EQ(echo ? echo->code : 0, c.echoed);
  }
}

TEST_P(WsOverBothTransports, MessageOverTheLimitFailsTheReadAndSends1009) {
  constexpr std::size_t kLimit = 10240;
  // The two sizes sit on either side of the limit: 10240 bytes must pass and 10241 must fail, so
  // the limit itself is allowed. WaitClose keeps the peer there to record the status it is sent.
  WsPeer peer(WsScript().SendSize(kLimit).SendSize(kLimit + 1).WaitClose(), Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  conn.SetReadLimit(kLimit);

  auto at_limit = conn.Read();
  ASSERT_TRUE(at_limit) << at_limit.error().text;
  EXPECT_EQ(at_limit->data, std::string(kLimit, 'a'));
  auto over = conn.Read();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Error::MessageTooBig);
  EXPECT_NE(over.error().text.find("message too big"), std::string::npos) << over.error().text;

  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  auto close = peer.WaitFor("close", std::chrono::milliseconds(0));
  ASSERT_TRUE(close) << peer.Log();
  EXPECT_EQ(close->code, 1009);
}

TEST_P(WsOverBothTransports, FramingBreachIsAnsweredWith1002) {
  // FIN with the reserved opcode 3 and an empty payload.
  WsPeer peer(WsScript().SendRaw(std::string("\x83\x00", 2)).WaitClose(), Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  auto read = conn.Read();
  ASSERT_FALSE(read);
  // Failed, not Closed: the peer sent no close frame, and it is our side that ends the connection.
  // 1002 is the protocol error status of RFC 6455.
  EXPECT_EQ(read.error().code, Error::Failed) << read.error().text;
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  auto close = peer.WaitFor("close", std::chrono::milliseconds(0));
  ASSERT_TRUE(close) << peer.Log();
  EXPECT_EQ(close->code, 1002);
}

TEST_P(WsOverBothTransports, PingIsAnsweredWhileReading) {
  WsPeer peer(WsScript().Ping("are you there").SendText("after ping").Close(1000), Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  // One Read gets past the ping and returns the text message behind it, so the caller does not see
  // the ping as a message.
  auto read = conn.Read();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->data, "after ping");
  auto pong = peer.WaitFor("pong");
  ASSERT_TRUE(pong) << peer.Log();
  // A pong has to carry the payload of the ping it answers.
  EXPECT_EQ(pong->data, "are you there");
}

TEST_P(WsOverBothTransports, ReadDeadlineEndsTheConnection) {
  WsPeer peer(WsScript().WaitClose(), Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  auto read = conn.Read(std::chrono::milliseconds(200));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, Error::Timeout);
  EXPECT_EQ(read.error().text, "no message within 200ms");
  // The timeout is final: a later read without a deadline reports the same error instead of
  // waiting again, and WriteBlocked tells a writer so without a write being tried.
  EXPECT_EQ(conn.Read().error().code, Error::Timeout);
  ASSERT_TRUE(conn.WriteBlocked());
  auto closed = peer.WaitFor("closed");
  ASSERT_TRUE(closed) << peer.Log();
  // 1006 at the peer means that no close frame reached it: a missed deadline ends the connection
  // without a closing handshake.
  EXPECT_EQ(closed->code, 1006);
}

// Pings keep the socket busy but are not messages: the read's deadline still ends it,
// however often a ping wakes the wait (here more often than a blocked read on the caller's
// thread wakes by itself), and a message that follows the pings, after the deadline, is
// not read.
TEST_P(WsOverBothTransports, PingsDoNotStretchTheReadDeadline) {
  WsScript script;
  // 30 rounds with a pause of 0.1 s last at least 3 s, so the pings run on past the 2 s deadline
  // and "too late" is sent after it.
  for (int i = 0; i < 30; ++i) script.Ping("still here").Sleep(0.1);
  WsPeer peer(script.SendText("too late").WaitClose(), Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  auto read = conn.Read(std::chrono::seconds(2));
  ASSERT_FALSE(read) << "read " << read->data;
  EXPECT_EQ(read.error().text, "no message within 2s");
  // A pong shows that pings were really handled, so the read did not time out on a connection
  // where nothing arrived.
  EXPECT_TRUE(peer.WaitFor("pong")) << peer.Log();
}

// Each read has its own deadline: reads that each finish in time never time out, however
// long they take together.
TEST_P(WsOverBothTransports, EachReadHasADeadlineOfItsOwn) {
  WsScript script;
  // The messages leave 0.15 s apart, well within the 400 ms of a single read. The last goes out
  // after about 0.75 s, so one deadline shared by all the reads would run out around the fourth
  // message, at 0.45 s.
  for (int i = 0; i < 6; ++i) script.SendText("m" + std::to_string(i)).Sleep(0.15);
  WsPeer peer(script.WaitClose(), Peer());
  Connection conn(Mode());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  for (int i = 0; i < 6; ++i) {
    auto read = conn.Read(std::chrono::milliseconds(400));
    ASSERT_TRUE(read) << "read " << i << ": " << read.error().text;
    EXPECT_EQ(read->data, "m" + std::to_string(i));
  }
}

TEST_P(ConnectionInEachThreading, ReadDeadlineRunsOnlyDuringTheRead) {
  // Recv holds "second" back until the client has written, so receiving it shows that both
  // directions survived the pause.
  WsPeer peer(WsScript().SendText("first").Recv().SendText("second").WaitClose(), WsPeerOptions{});
  Connection conn(GetParam());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  auto first = conn.Read(std::chrono::milliseconds(300));
  ASSERT_TRUE(first) << first.error().text;
  // Well past the first read's deadline: a deadline left running would end the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ASSERT_FALSE(conn.WriteText("go"));
  // This read has no deadline argument, so the 300 ms of the first read must not carry over to it.
  auto second = conn.Read();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->data, "second");
}

TEST_P(ConnectionInEachThreading, SubprotocolOfferedAndSelectionReported) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    std::vector<std::string> peer_supports;
    std::string peer_forces;
    std::optional<std::string> offer_header;
    std::string selected;
  };
  // "kartoz2" is selected without having been offered, and the opening still succeeds: judging the
  // selection is left to the caller of Subprotocol(). With nothing offered the header is left out
  // altogether, and several names are joined by a comma and a space. An empty peer_forces leaves
  // the peer to choose from what it supports.
  const Case cases[] = {
      {"selected", {"kartoz1.1"}, {"kartoz1.1"}, "", "kartoz1.1", "kartoz1.1"},
      {"none selected", {"kartoz1.1"}, {}, "", "kartoz1.1", ""},
      {"another selected", {"kartoz1.1"}, {"kartoz1.1"}, "kartoz2", "kartoz1.1", "kartoz2"},
      {"two offered", {"a", "kartoz1.1"}, {"kartoz1.1"}, "", "a, kartoz1.1", "kartoz1.1"},
      {"none offered", {}, {"kartoz1.1"}, "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer(WsScript(),
                WsPeerOptions().Subprotocols(c.peer_supports).ForceSubprotocol(c.peer_forces));
    Connection conn(GetParam());
    auto failure = conn.Open(peer.Url(), Direct(c.offered));
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(conn.Subprotocol(), c.selected);
    auto connected = peer.WaitFor("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->Header("Sec-WebSocket-Protocol"), c.offer_header);
  }
}

// Writers on several threads: a connection with a thread of its own only.
TEST_F(PeerTest, ConcurrentWritersNeverInterleaveMessages) {
  constexpr int kPerThread = 40;
  constexpr std::size_t kSize = 20000;  // several frames and TCP segments each
  // Echo is off because nobody reads on this connection: the test is about what the peer receives.
  WsPeer peer(WsScript().Serve(false), WsPeerOptions{});
  Connection conn;
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  auto writer = [&conn](char fill) {
    for (int i = 0; i < kPerThread; ++i) {
      // ADD_FAILURE lets the loop go on, so one failed write does not hide the ones after it.
      if (auto f = conn.WriteText(std::string(kSize, fill))) ADD_FAILURE() << f->text;
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  // Both writers are joined before this, since closing the network would cut off a write still
  // under way. The end of the connection also finishes the peer's Serve step, which lets WaitExit
  // return.
  conn.CloseNetwork();
  ASSERT_EQ(peer.WaitExit(), 0) << peer.Log();
  auto messages = peer.Messages();
  ASSERT_EQ(messages.size(), 2u * kPerThread);
  for (const auto& m : messages) {
    ASSERT_EQ(m.data.size(), kSize);
    // Each message is compared with its own first letter, so a single byte of the other writer
    // fails it. The order in which the two writers' messages arrive is left open.
    EXPECT_EQ(m.data, std::string(kSize, m.data[0]));
  }
}

// The point of the mode: the exchange runs on the calling thread, with no thread of the
// connection's own. The name lookup alone runs elsewhere, on a thread that ends with it, so
// an open connection has no thread at all; one of the other mode has exactly its own.
TEST_F(PeerTest, AnOpenConnectionHasNoThreadButItsOwn) {
  WsPeer peer(WsScript().SendText("one").Recv().Close(1000), WsPeerOptions().Tls());
  WsPeer other(WsScript().SendText("one").Recv().Close(1000), WsPeerOptions().Tls());
  // Counted once both peers are up, so that whatever threads the test process already has by then
  // are part of the baseline.
  const std::size_t before = ThreadsOfThisProcess();
  Connection conn(Threading::CallerThread);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  auto read = conn.Read(std::chrono::seconds(10));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE(conn.WriteText("two"));
  // The peer closes once it has received "two", so this read must end with a failure, and its
  // status is taken directly.
  EXPECT_EQ(conn.Read().error().close_status, 1000);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  // The same count sees the thread of the other mode, and only that one once it is open.
  Connection threaded(Threading::OwnThread);
  // The extra thread exists from construction, before Open. `conn` is still alive here and adds
  // nothing to the count.
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
  failure = threaded.Open(other.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
}

// A read that does not wait: the caller goes on at once, the result arrives on the
// connection's own thread, and the callback may start the next read. Only a connection
// with a thread of its own can do that; the other mode says so at once.
TEST_P(ConnectionInEachThreading, ReadThenDeliversOnTheConnectionsThread) {
  WsPeer peer(WsScript().SendText("one").SendText("two").Close(1000), WsPeerOptions().Tls());
  Connection conn(GetParam());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  struct Got {
    std::string data;
    std::optional<std::uint16_t> close_status;
    std::optional<std::error_code> error;
    bool on_caller = false;
  };
  std::promise<std::vector<Got>> all;
  std::vector<Got> got;
  const std::thread::id caller = std::this_thread::get_id();
  // The callback passes itself on to the next read, so `next`, `got` and `all` are used by
  // reference until the last result is in. Waiting on the future below keeps them alive for that
  // long. Reads follow one another, so two callbacks do not touch `got` at the same time.
  std::function<void(Expected<Message, Failure>)> next = [&](Expected<Message, Failure> m) {
    got.push_back(Got{m ? m->data : "", m ? std::nullopt : std::optional(m.error().close_status),
                      m ? std::nullopt : std::optional(m.error().code),
                      std::this_thread::get_id() == caller});
    // Only a message starts another read. The first failure ends the chain, so the promise is set
    // once; a second set_value would throw.
    if (m) return conn.ReadThen(std::chrono::seconds(10), next);
    all.set_value(got);
  };
  conn.ReadThen(std::chrono::seconds(10), next);
  // The promise keeps its value, so it does not matter if the callbacks have already finished by
  // this line.
  std::future<std::vector<Got>> done = all.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::vector<Got> results = done.get();
  // Without a thread of its own the connection calls back once, with Failed, and no message is
  // delivered.
  if (GetParam() == Threading::CallerThread) {
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].error);
    EXPECT_EQ(*results[0].error, Error::Failed);
    return;
  }
  // Two messages and then the peer's close, which arrives through the same callback as an error.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].data, "one");
  EXPECT_EQ(results[1].data, "two");
  ASSERT_TRUE(results[2].error);
  EXPECT_EQ(*results[2].error, Error::Closed);
  EXPECT_EQ(results[2].close_status, 1000);
  for (const Got& r : results) EXPECT_FALSE(r.on_caller);
}

TEST_P(ConnectionInEachThreading, CloseNetworkEndsABlockedReadAtOnce) {
  WsPeer peer(WsScript().WaitClose(), WsPeerOptions().Tls());
  Connection conn(GetParam());
  auto failure = conn.Open(peer.Url(), Direct());
  ASSERT_FALSE(failure) << failure->text;
  std::optional<Expected<Message, Failure>> read;
  // Read blocks this second thread in both modes, so CloseNetwork has to work from a thread other
  // than the one that is reading. The result is looked at after the join, which makes it visible
  // here without a lock.
  std::thread reader([&] { read.emplace(conn.Read()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it block
  conn.CloseNetwork();
  reader.join();
  ASSERT_FALSE(*read);
  // Aborted sets an end made on this side apart from the peer's close (Closed) and a missed
  // deadline (Timeout).
  EXPECT_EQ(read->error().code, Error::Aborted) << read->error().text;
  auto write = conn.WriteText("after close");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->code, Error::Unwritable);
  // No close frame went out: the peer only saw the connection end.
  auto closed = peer.WaitFor("closed");
  ASSERT_TRUE(closed) << peer.Log();
  EXPECT_EQ(closed->code, 1006);
}

TEST_P(ConnectionInEachThreading, CloseNetworkAbortsAnOpeningThatHangs) {
  // The listener does not answer, so the two schemes hang at different steps: ws waits for the
  // HTTP answer, wss for the TLS handshake.
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    SilentListener listener;
    Connection conn(GetParam());
    std::optional<Failure> failure;
    std::thread opener([&] {
      failure = conn.Open(
          std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port()) + "/", Direct());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it wait for the server
    conn.CloseNetwork();
    opener.join();
    ASSERT_TRUE(failure);
    // The kind is ConnectFailed for wss too, although the TLS handshake was the step under way.
    EXPECT_EQ(failure->code, Error::ConnectFailed);
    EXPECT_EQ(failure->text, "connection closed locally before it was open");
  }
}

TEST_P(ConnectionInEachThreading, OpeningFailuresSayWhatFailed) {
  std::uint16_t closed_port = testing::FreeTcpPort();
  WsPeer refusing(WsScript(), WsPeerOptions().RefuseStatus(403));
  struct Case {
    std::string url;
    std::string text;
  };
  // The texts are compared whole, so they also show that the user and password of the last URL are
  // not repeated in the message.
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/",
       "connect to 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
      {refusing.Url(), "server 127.0.0.1:" + std::to_string(refusing.port()) +
                           " refused the WebSocket handshake: HTTP 403 Forbidden"},
      {"http://127.0.0.1/", "unsupported URL scheme \"http\" (want ws or wss)"},
      {"wss://user:pw@127.0.0.1/", "URL must not contain user information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Connection conn(GetParam());
    auto failure = conn.Open(c.url, Direct());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, Error::ConnectFailed);
    EXPECT_EQ(failure->text, c.text);
    // Only the refused handshake has an HTTP status to tell its refusals apart by.
    EXPECT_EQ(failure->http_status, c.url == refusing.Url() ? 403u : 0u);
    // A connection that failed to open counts as unwritable, so a caller can ask this without
    // knowing whether the opening ever succeeded.
    auto blocked = conn.WriteBlocked();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->code, Error::Unwritable);
  }
}

}  // namespace
}  // namespace kartozweb::websocket
