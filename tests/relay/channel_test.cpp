// The channel's decisions with fake peers: what each end is sent, when each is closed and
// with what, what the counters say.
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "relay/channel.hpp"
#include "relay/registry.hpp"

namespace kartozweb::relay {
namespace {

// The two STATE messages are written by the channel itself and go to the helper; the tests compare
// their exact text.
const std::string kConnected = R"({"id":null,"method":"STATE","params":{"state":"CONNECTED"}})";
const std::string kDisconnected =
    R"({"id":null,"method":"STATE","params":{"state":"DISCONNECTED"}})";
const std::string kVersion = R"({"id":null,"method":"VERSION","params":{"version":"1.4.0"}})";
const std::string kId = "AAAAAAAAAAAAAAAAAAAAAA";

// Stands in for a socket: it records what the channel does to one end and lets the test decide
// when queued messages count as written.
struct FakePeer : Peer {
  std::vector<std::string> sent;
  // Grows with each accepted Send and is never lowered here; a test sets it to 0 to play a socket
  // that has caught up.
  std::size_t unwritten = 0;  // of `sent`, how many are still "queued"
  std::optional<std::uint16_t> closed;
  int resumed = 0;

  // Dropping messages after Close lets the tests prove order: a DISCONNECTED found in sent must
  // have been sent before the close.
  void Send(std::string message) override {
    if (closed) return;
    sent.push_back(std::move(message));
    ++unwritten;
  }
  std::size_t Queued() const override { return unwritten; }
  // Keeps the first code, so a second Close cannot hide how the end was really closed.
  void Close(std::uint16_t code) override {
    if (!closed) closed = code;
  }
  void ResumeReading() override { ++resumed; }
};

class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() { policy_.prefixes = {"wss://sam.example.org/s/"}; }

  // The channel gets pointers to the fixture's policy and metrics, so it must not be used after
  // the fixture is gone. The callback counts how often a channel reports its end, which should be
  // once.
  std::shared_ptr<Channel> Make() {
    return std::make_shared<Channel>(kId, &policy_, &metrics_, [this](Channel&) { ++finished_; });
  }

  EndpointPolicy policy_;
  Metrics metrics_;
  int finished_ = 0;
  FakePeer page_, helper_;
};

// The counters form an array indexed by the enum's value, so there is one slot per reason.
std::uint64_t ClosedBy(const Metrics& m, CloseReason r) {
  return m.closed[static_cast<std::size_t>(r)];
}

TEST_F(ChannelTest, HelperFirstThenPageThenPageLeaves) {
  auto channel = Make();
  channel->Join(Side::Helper, &helper_);
  EXPECT_EQ(metrics_.channels_waiting, 1);
  channel->Received(Side::Helper, kVersion);  // held until the page comes
  EXPECT_TRUE(helper_.sent.empty());

  channel->Join(Side::Page, &page_);
  EXPECT_TRUE(channel->paired());
  EXPECT_EQ(metrics_.channels_waiting, 0);
  EXPECT_EQ(metrics_.channels_paired, 1);
  // Pairing tells the helper CONNECTED, while the page gets just the held VERSION and no STATE.
  EXPECT_EQ(helper_.sent, std::vector<std::string>{kConnected});
  EXPECT_EQ(page_.sent, std::vector<std::string>{kVersion});

  const std::string ask =
      R"({"id":7,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://sam.example.org/s/1"}})";
  channel->Received(Side::Page, ask);
  const std::string answer = R"({"id":7,"result":{}})";
  channel->Received(Side::Helper, answer);
  EXPECT_EQ(helper_.sent.back(), ask);
  EXPECT_EQ(page_.sent.back(), answer);

  // The helper is told DISCONNECTED first and closed second; the other way round the message would
  // be lost.
  channel->Left(Side::Page);
  EXPECT_EQ(helper_.sent.back(), kDisconnected);
  EXPECT_EQ(helper_.closed, close_code::kNormal);
  EXPECT_TRUE(channel->finished());
  EXPECT_EQ(finished_, 1);
  EXPECT_EQ(metrics_.channels_paired, 0);
  EXPECT_EQ(ClosedBy(metrics_, CloseReason::PageLeft), 1u);
  // Only forwarded messages count: ask in one direction, kVersion and answer in the other. The
  // channel's own CONNECTED and DISCONNECTED are left out, and the byte sums below follow the same
  // rule.
  EXPECT_EQ(metrics_.messages, (std::array<std::uint64_t, 2>{1, 2}));  // page→helper, helper→page
  EXPECT_EQ(metrics_.bytes[1], kVersion.size() + answer.size());
  EXPECT_EQ(metrics_.bytes[0], ask.size());

  channel->Left(Side::Helper);  // the helper's socket ending afterwards changes nothing
  EXPECT_EQ(finished_, 1);
}

// The page's message is held until the helper joins and must come after CONNECTED, so that the
// helper hears of the page before it hears from it.
TEST_F(ChannelTest, PageFirstItsEarlyMessagesFollowConnected) {
  auto channel = Make();
  channel->Join(Side::Page, &page_);
  channel->Received(Side::Page, R"({"method":"VERSION","params":{"version":"page"}})");
  channel->Join(Side::Helper, &helper_);
  EXPECT_EQ(helper_.sent, (std::vector<std::string>{
                              kConnected, R"({"method":"VERSION","params":{"version":"page"}})"}));
}

// Each row starts from a paired channel. The end at fault is closed with the code for its fault.
// If that is the page, the helper gets DISCONNECTED and a normal close; if it is the helper, the
// page gets kHelperGone.
TEST_F(ChannelTest, HowEachEndingClosesEachEnd) {
  struct Case {
    std::string name;
    std::function<void(Channel&)> act;
    // Nullopt means the channel does not close that end, as with a helper that has already left.
    std::optional<std::uint16_t> page_code, helper_code;
    bool helper_told_disconnected;
    // Compared only in rows with a page code, so the value in the last row is not checked.
    CloseReason reason;
  } cases[] = {
      {"helper leaves", [](Channel& c) { c.Left(Side::Helper); }, close_code::kHelperGone,
       std::nullopt, false, CloseReason::HelperLeft},
      {"page sends STATE",
       [](Channel& c) {
         c.Received(Side::Page, R"({"method":"STATE","params":{"state":"DISCONNECTED"}})");
       },
       close_code::kMessageNotAllowed, close_code::kNormal, true, CloseReason::MessageNotAllowed},
      {"page asks for a foreign endpoint",
       [](Channel& c) {
         c.Received(
             Side::Page,
             R"({"id":1,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://evil.example/"}})");
       },
       close_code::kEndpointNotAllowed, close_code::kNormal, true, CloseReason::EndpointNotAllowed},
      {"page sends binary", [](Channel& c) { c.Violation(Side::Page, CloseReason::BinaryMessage); },
       close_code::kBinary, close_code::kNormal, true, CloseReason::BinaryMessage},
      {"page sends too much",
       [](Channel& c) { c.Violation(Side::Page, CloseReason::MessageTooBig); }, close_code::kTooBig,
       close_code::kNormal, true, CloseReason::MessageTooBig},
      {"helper sends binary",
       [](Channel& c) { c.Violation(Side::Helper, CloseReason::BinaryMessage); },
       close_code::kHelperGone, close_code::kBinary, false, CloseReason::BinaryMessage},
      {"shutdown", [](Channel& c) { c.Shutdown(); }, close_code::kGoingAway, close_code::kGoingAway,
       false, CloseReason::Shutdown},
      {"pair timeout after pairing does nothing", [](Channel& c) { c.PairTimeout(); }, std::nullopt,
       std::nullopt, false, CloseReason::Shutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh counters and peers per row: a FakePeer stays closed once closed, and the reason's
    // counter is expected to be exactly 1.
    Metrics metrics;
    FakePeer page, helper;
    auto channel = std::make_shared<Channel>(kId, &policy_, &metrics, nullptr);
    channel->Join(Side::Page, &page);
    channel->Join(Side::Helper, &helper);
    // Taken after pairing, so CONNECTED is already included: 1 before, then 2 if DISCONNECTED
    // follows and 1 if not. A refused message passed on would raise the count.
    std::size_t helper_before = helper.sent.size();
    c.act(*channel);
    EXPECT_EQ(page.closed, c.page_code);
    EXPECT_EQ(helper.closed, c.helper_code);
    EXPECT_EQ(helper.sent.size(), helper_before + (c.helper_told_disconnected ? 1 : 0))
        << "nothing refused is forwarded";
    if (c.helper_told_disconnected) {
      EXPECT_EQ(helper.sent.back(), kDisconnected);
    }
    if (c.page_code) {
      EXPECT_EQ(ClosedBy(metrics, c.reason), 1u);
    }
  }
}

// Both waiting ends are closed with the same code, but the counters name the end that was missing:
// a lone page counts as HelperNotStarted, a lone helper as PageNotStarted.
TEST_F(ChannelTest, PairTimeoutClosesWhicheverEndWaited) {
  auto waiting_page = Make();
  waiting_page->Join(Side::Page, &page_);
  waiting_page->PairTimeout();
  EXPECT_EQ(page_.closed, close_code::kHelperNotStarted);
  auto waiting_helper = Make();
  waiting_helper->Join(Side::Helper, &helper_);
  waiting_helper->PairTimeout();
  EXPECT_EQ(helper_.closed, close_code::kHelperNotStarted);
  EXPECT_EQ(ClosedBy(metrics_, CloseReason::HelperNotStarted), 1u);
  EXPECT_EQ(ClosedBy(metrics_, CloseReason::PageNotStarted), 1u);
  EXPECT_EQ(metrics_.channels_waiting, 0);
}

TEST_F(ChannelTest, ReadingPausesWhileTheOtherEndsQueueIsFull) {
  auto channel = Make();
  channel->Join(Side::Helper, &helper_);
  for (std::size_t i = 0; i < kMaxHeldMessages; ++i) {
    EXPECT_TRUE(channel->MayRead(Side::Helper));
    channel->Received(Side::Helper, "{}");
  }
  EXPECT_FALSE(channel->MayRead(Side::Helper)) << "held messages are bounded";
  // Joining hands all held messages to the page at once, so the limit now bites on the page's
  // unwritten queue instead of the held list.
  channel->Join(Side::Page, &page_);
  EXPECT_EQ(page_.sent.size(), kMaxHeldMessages);
  EXPECT_FALSE(channel->MayRead(Side::Helper)) << "the page has not written them yet";
  // Noted beforehand because pairing may already have resumed the helper; just the one call caused
  // by Drained is wanted.
  int resumed = helper_.resumed;
  // The queue has to be empty before Drained is called, since the channel then looks at Queued to
  // decide whether the helper may read again.
  page_.unwritten = 0;
  channel->Drained(Side::Page);
  EXPECT_TRUE(channel->MayRead(Side::Helper));
  EXPECT_EQ(helper_.resumed, resumed + 1);
}

TEST(RegistryTest, WhoMayJoin) {
  boost::asio::io_context io;
  Metrics metrics;
  EndpointPolicy policy;
  RegistrySettings settings;
  settings.policy = &policy;
  settings.max_channels = 2;
  Registry registry(io.get_executor(), settings, &metrics);
  FakePeer a, b, c, d, e;
  const std::string id2 = "BBBBBBBBBBBBBBBBBBBBBB", id3 = "CCCCCCCCCCCCCCCCCCCCCC";
  EXPECT_EQ(registry.Join(kId, Side::Page, &a, "192.0.2.1").status, JoinStatus::Joined);
  EXPECT_EQ(registry.Join(kId, Side::Page, &b, "192.0.2.1").status, JoinStatus::Taken);
  // The second end of a known id joins the existing channel, so it uses up none of the two places.
  // The result is kept because its channel is ended by hand below.
  auto joined = registry.Join(kId, Side::Helper, &c, "192.0.2.1");
  ASSERT_EQ(joined.status, JoinStatus::Joined);
  EXPECT_EQ(registry.Join(kId, Side::Helper, &d, "192.0.2.1").status, JoinStatus::Taken);
  EXPECT_EQ(registry.Join(id2, Side::Helper, &d, "192.0.2.1").status, JoinStatus::Joined);
  EXPECT_EQ(registry.Join(id3, Side::Helper, &e, "192.0.2.1").status, JoinStatus::Full);
  // One end leaving finishes the whole channel: active falls from 2 to 1, yet the id stays barred
  // for both sides.
  joined.channel->Left(Side::Page);
  EXPECT_EQ(registry.active(), 1u);
  EXPECT_EQ(registry.Join(kId, Side::Page, &b, "192.0.2.1").status, JoinStatus::Finished)
      << "an id is never reused";
  EXPECT_EQ(registry.Join(kId, Side::Helper, &b, "192.0.2.1").status, JoinStatus::Finished);
  // Peer d still waits alone on id2 and must be closed too. Afterwards id3 is refused as
  // ShuttingDown although a place is free.
  registry.Shutdown();
  EXPECT_EQ(d.closed, close_code::kGoingAway);
  EXPECT_EQ(registry.Join(id3, Side::Helper, &e, "192.0.2.1").status, JoinStatus::ShuttingDown);
}

// One address may hold only so many waiting ends; pairing or finishing gives a slot back,
// and other addresses are not held up.
TEST(RegistryTest, WaitingEndsPerSource) {
  boost::asio::io_context io;
  Metrics metrics;
  EndpointPolicy policy;
  RegistrySettings settings;
  settings.policy = &policy;
  settings.max_unpaired_per_source = 2;
  Registry registry(io.get_executor(), settings, &metrics);
  FakePeer p1, p2, p3, h1, other;
  const std::string id2 = "BBBBBBBBBBBBBBBBBBBBBB", id3 = "CCCCCCCCCCCCCCCCCCCCCC";
  ASSERT_EQ(registry.Join(kId, Side::Helper, &p1, "192.0.2.1").status, JoinStatus::Joined);
  auto second = registry.Join(id2, Side::Helper, &p2, "192.0.2.1");
  ASSERT_EQ(second.status, JoinStatus::Joined);
  // Check gives the status a Join would give, without taking a slot, as the Joined for the second
  // address shows: id3 can still be joined later.
  EXPECT_EQ(registry.Check(id3, Side::Helper, "192.0.2.1"), JoinStatus::SourceBusy);
  EXPECT_EQ(registry.Join(id3, Side::Helper, &p3, "192.0.2.1").status, JoinStatus::SourceBusy);
  EXPECT_EQ(registry.Check(id3, Side::Helper, "198.51.100.7"), JoinStatus::Joined);
  // The other end of a waiting channel is not a new waiting end, whoever sends it.
  EXPECT_EQ(registry.Join(kId, Side::Page, &h1, "192.0.2.1").status, JoinStatus::Joined);
  // Pairing kId took this address from 2 waiting ends to 1, and this join brings it back to 2, so
  // the next Check is busy again, for a page as much as for a helper.
  EXPECT_EQ(registry.Join(id3, Side::Helper, &p3, "192.0.2.1").status, JoinStatus::Joined)
      << "pairing freed one";
  EXPECT_EQ(registry.Check("DDDDDDDDDDDDDDDDDDDDDD", Side::Page, "192.0.2.1"),
            JoinStatus::SourceBusy);
  // Ending id2 while it still waits lowers the count from 2 to 1, which makes room for the page.
  second.channel->Left(Side::Helper);
  EXPECT_EQ(registry.Join("DDDDDDDDDDDDDDDDDDDDDD", Side::Page, &other, "192.0.2.1").status,
            JoinStatus::Joined)
      << "finishing freed one";
  registry.Shutdown();
}

TEST(RegistryTest, PairTimeoutAndForgettingFinishedIds) {
  boost::asio::io_context io;
  Metrics metrics;
  EndpointPolicy policy;
  RegistrySettings settings;
  settings.policy = &policy;
  // Short enough for io.run to return almost at once; the timer starts with the Join, so the peer
  // must join before io runs.
  settings.pair_timeout = std::chrono::milliseconds(1);
  settings.remember_finished = std::chrono::seconds(0);
  Registry registry(io.get_executor(), settings, &metrics);
  FakePeer page, late;
  ASSERT_EQ(registry.Join(kId, Side::Page, &page, "192.0.2.1").status, JoinStatus::Joined);
  io.run();  // returns once the pair timer has fired
  EXPECT_EQ(page.closed, close_code::kHelperNotStarted);
  EXPECT_EQ(registry.active(), 0u);
  // Remembered for no time at all here: the id may be joined again.
  EXPECT_EQ(registry.Join(kId, Side::Helper, &late, "192.0.2.1").status, JoinStatus::Joined);
}

}  // namespace
}  // namespace kartozweb::relay
