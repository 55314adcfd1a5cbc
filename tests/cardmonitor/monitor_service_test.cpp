// The monitor against a private pcscd with the virtual reader driver and virtual cards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cardmonitor/monitor.hpp"
#include "logging/capture.hpp"
#include "tests/cardmonitor/monitor_testing.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::cardmonitor {
namespace {

using kartozweb::testing::PcscdFixture;
using kartozweb::testing::VirtualCard;
using testing::ReceiveWithin;
using testing::WaitWatcher;

constexpr std::uint8_t kPowerOn = 1;

class CardMonitorService : public ::testing::Test {
 protected:
  void Begin(std::vector<std::string> friendly_names) {
    pcscd = std::make_unique<PcscdFixture>(std::move(friendly_names));
    Expected<std::unique_ptr<Monitor>> made = Monitor::New(watcher);
    ASSERT_TRUE(made) << made.error().message();
    monitor = std::move(*made);
  }
  // Puts a card into the reader and waits until the service has noticed it, which powers
  // the card up. Asking the service instead would mean a second thread making status calls
  // next to the monitor's, and the client library shares its reader table between contexts
  // without a lock of its own.
  VirtualCard& Insert(std::size_t entry, int slot) {
    cards.push_back(std::make_unique<VirtualCard>(pcscd->CardPort(entry, slot)));
    EXPECT_TRUE(cards.back()->Insert());
    EXPECT_TRUE(cards.back()->WaitForControl(kPowerOn, 0, testing::kPatience));
    return *cards.back();
  }
  Event Next() {
    std::optional<Event> event = ReceiveWithin(monitor->Events());
    EXPECT_TRUE(event) << "no report";
    return event.value_or(Event{});
  }
  std::string Reader(std::size_t entry, int slot) const { return pcscd->ReaderName(entry, slot); }

  void TearDown() override {
    if (monitor) monitor->Destroy();
    EXPECT_FALSE(log.ContainsPrefix("cardmonitor: background task did not end"));
  }

  logging::Capture log;
  WaitWatcher watcher;
  std::unique_ptr<PcscdFixture> pcscd;
  std::vector<std::unique_ptr<VirtualCard>> cards;
  std::unique_ptr<Monitor> monitor;
};

TEST_F(CardMonitorService, CardInAndOutOfThePreferredReader) {
  Begin({"Gemalto Test Reader"});
  monitor->Start();
  EXPECT_EQ(Next(), (Event{State::NoCard, Reader(0, 0)}));
  VirtualCard& card = Insert(0, 0);
  EXPECT_EQ(Next(), (Event{State::Ready, Reader(0, 0)}));
  card.Remove();
  EXPECT_EQ(Next(), (Event{State::NoCard, Reader(0, 0)}));
}

TEST_F(CardMonitorService, ACardAlreadyThereIsTheFirstReport) {
  Begin({"Gemalto Test Reader"});
  VirtualCard card(pcscd->CardPort(0, 0));
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(pcsc::testing::WaitForCard(Reader(0, 0), true));  // before the monitor runs
  monitor->Start();
  EXPECT_EQ(Next(), (Event{State::Ready, Reader(0, 0)}));
  ASSERT_TRUE(watcher.WaitUntilUnderWay(3));
  EXPECT_FALSE(monitor->Events().TryReceive());
}

TEST_F(CardMonitorService, NoReaderAttached) {
  Begin({});
  monitor->Start();
  EXPECT_EQ(Next(), (Event{State::ReaderDisconnected, ""}));
  ASSERT_TRUE(watcher.WaitUntilUnderWay(2));
  EXPECT_FALSE(monitor->Events().TryReceive());
}

// Each step's report is the next one received, so a change that should send nothing would
// show up as an unexpected report in its place.
TEST_F(CardMonitorService, PriorityBetweenReadersFollowsTheirNames) {
  Begin({"Identive CLOUD 2700 R Smart Card Reader", "Identive CLOUD 4710 F Contactless Reader"});
  monitor->Start();
  EXPECT_EQ(Next(), (Event{State::NoCard, Reader(0, 0)}));
  Insert(1, 0);  // a card beats the better name
  EXPECT_EQ(Next(), (Event{State::Ready, Reader(1, 0)}));
  Insert(0, 1);  // the better name wins among cards: a new reader, still Ready
  EXPECT_EQ(Next(), (Event{State::Ready, Reader(0, 1)}));
  Insert(1, 1);                       // not chosen: nothing
  VirtualCard& first = Insert(0, 0);  // equal priority, seen first
  EXPECT_EQ(Next(), (Event{State::Ready, Reader(0, 0)}));
  first.Remove();
  EXPECT_EQ(Next(), (Event{State::Ready, Reader(0, 1)}));
}

TEST_F(CardMonitorService, AMatchingNameBeatsACardInAReaderMatchingNone) {
  Begin({"Gemalto Test Reader", "Plain Test Reader"});
  monitor->Start();
  EXPECT_EQ(Next(), (Event{State::NoCard, Reader(0, 0)}));
  Insert(1, 0);  // not chosen: nothing
  Insert(0, 1);
  EXPECT_EQ(Next(), (Event{State::Ready, Reader(0, 1)}));
}

TEST_F(CardMonitorService, AmongReadersMatchingNoNameTheFirstSeenStays) {
  Begin({"Plain Test Reader"});
  monitor->Start();
  EXPECT_EQ(Next(), (Event{State::NoCard, Reader(0, 0)}));
  Insert(0, 1);  // not chosen: nothing
  Insert(0, 0);
  EXPECT_EQ(Next(), (Event{State::Ready, Reader(0, 0)}));
}

TEST_F(CardMonitorService, ServiceEndingIsReportedOnce) {
  Begin({"Gemalto Test Reader"});
  monitor->Start();
  EXPECT_EQ(Next(), (Event{State::NoCard, Reader(0, 0)}));
  ASSERT_TRUE(watcher.WaitUntilUnderWay(3));
  pcscd->Kill();
  EXPECT_EQ(ReceiveWithin(monitor->Errors()), Error::ServiceUnavailable);
  monitor->Destroy();
  EXPECT_FALSE(monitor->Errors().TryReceive());
  EXPECT_FALSE(monitor->Events().TryReceive());
  // Losing the service is not logged; giving back a context to a dead service fails.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "cardmonitor: failed to release context: SCardReleaseContext: Service not "
                "available.; ignoring"});
}

TEST_F(CardMonitorService, DestroyEndsAWaitInProgressByCancelling) {
  Begin({"Gemalto Test Reader"});
  monitor->Start();
  EXPECT_EQ(Next(), (Event{State::NoCard, Reader(0, 0)}));
  ASSERT_TRUE(watcher.WaitUntilUnderWay(3));
  monitor->Destroy();
  EXPECT_EQ(watcher.WaitUntilEnded(3), SCARD_E_CANCELLED);
  EXPECT_EQ(watcher.Began(), 3);
}

// Lists a reader that no longer exists for the first two passes, as when a reader goes
// away between listing and waiting.
class GhostListing final : public WaitWatcher {
 public:
  LONG ListReaders(SCARDCONTEXT context, const char* groups, char* readers,
                   DWORD* readers_length) override {
    if (++calls_ > 4) return inner_.ListReaders(context, groups, readers, readers_length);
    char listed[4096];
    DWORD size = sizeof listed;
    LONG result = inner_.ListReaders(context, groups, listed, &size);
    if (result != SCARD_S_SUCCESS) return result;
    std::string multi(listed, size - 1);  // without the closing empty name
    multi.append("Ghost Reader").append(2, '\0');
    if (readers != nullptr) {
      if (*readers_length < multi.size()) return SCARD_E_INSUFFICIENT_BUFFER;
      std::memcpy(readers, multi.data(), multi.size());
    }
    *readers_length = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
  }

 private:
  int calls_ = 0;
};

TEST(CardMonitorServiceGhost, AReaderGoneBeforeTheWaitDoesNotKeepTheTaskBusy) {
  logging::Capture log;
  PcscdFixture pcscd({"Gemalto Test Reader"});
  GhostListing api;
  auto monitor = std::move(*Monitor::New(api));
  monitor->Start();
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::NoCard, pcscd.ReaderName(0, 0)}));
  VirtualCard card(pcscd.CardPort(0, 0));
  ASSERT_TRUE(card.Insert());
  EXPECT_EQ(ReceiveWithin(monitor->Events()), (Event{State::Ready, pcscd.ReaderName(0, 0)}));
  // Two failed waits (placeholder and ghost), one that reported, one per service event
  // since; a task that kept the ghost would fail its waits over and over.
  EXPECT_LE(api.Began(), 8);
  monitor->Destroy();
  EXPECT_FALSE(log.ContainsPrefix("cardmonitor: status wait keeps failing"));
}

}  // namespace
}  // namespace kartozweb::cardmonitor
