// The card connection against a private pcscd with the virtual reader driver and a
// scripted virtual card.
#include <gtest/gtest.h>

#include <optional>

#include "cardconn/conn.hpp"
#include "logging/capture.hpp"
#include "pcsc/card.hpp"
#include "tests/cardconn/apdu_bytes.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::cardconn {
namespace {

using kartozweb::testing::PcscdFixture;
using kartozweb::testing::VirtualCard;

// One step of a script: the exact command the card must get next, and its full answer with the
// status word at the end.
struct Exchange {
  Bytes command;
  Bytes response;
};

// Answers the exchanges in order. A command that is not the next one expected gets 6F 00;
// the commands the card saw then show where the exchange went astray.
VirtualCard::Handler Script(std::vector<Exchange> steps) {
  // The position is shared, so copies of the handler carry on from the same step instead of each
  // starting over.
  auto next = std::make_shared<std::size_t>(0);
  return [steps = std::move(steps), next](const Bytes& command) {
    // Only a match moves the script on. A stray command gets 6F 00 and the expected one can still
    // follow it.
    if (*next < steps.size() && steps[*next].command == command) return steps[(*next)++].response;
    return Bytes{0x6F, 0x00};
  };
}

using testing::Filled;
using testing::Join;

// Gives each test its own service and a card that is already inserted and seen by that service.
class CardConnService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(card.Insert());
    // Inserting the card and the service noticing it are separate events. Without this wait a
    // connect could still find the reader empty.
    ASSERT_TRUE(pcsc::testing::WaitForCard(pcscd.ReaderName(), true));
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
  // and given as nullopt; the test's own ASSERT_TRUE then stops it. The error after << is read
  // only when the check fails.
  std::optional<Conn> Connect() {
    Expected<Conn> conn = Conn::New(context, pcscd.ReaderName());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return std::nullopt;
    return std::move(*conn);
  }

  // Members are built from top to bottom and torn down in reverse. The service has to come before
  // the context and the card, which both depend on it.
  logging::Capture log;
  PcscdFixture pcscd;
  pcsc::Context context = *pcsc::Context::Establish();
  VirtualCard card{pcscd.CardPort()};
};

TEST_F(CardConnService, FetchesPendingDataWithGetResponse) {
  const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10, 0x00};
  const Bytes fci = Filled(26, 0x20);
  const Bytes read{0x00, 0xB0, 0x00, 0x00, 0x30};
  struct Case {
    const char* what;
    std::vector<Exchange> steps;
    Bytes result;
  } cases[] = {
      {"61 then 6C then 90",
       {{select, {0x61, 0x1A}},
        {{0x00, 0xC0, 0x00, 0x00, 0x00}, {0x6C, 0x1A}},
        {{0x00, 0xC0, 0x00, 0x00, 0x1A}, Join(fci, {0x90, 0x00})}},
       Join(fci, {0x61, 0x1A})},
      {"three 61 in a row",
       {{read, {0x61, 0x10}},
        {{0x00, 0xC0, 0x00, 0x00, 0x30}, Join(Filled(16, 0x00), {0x61, 0x10})},
        {{0x00, 0xC0, 0x00, 0x00, 0x10}, Join(Filled(16, 0x10), {0x61, 0x10})},
        {{0x00, 0xC0, 0x00, 0x00, 0x10}, Join(Filled(16, 0x20), {0x61, 0x10})}},
       Join(Filled(48, 0x00), {0x61, 0x10})},
      {"data with its status word",
       {{read, Join(Filled(48, 0x00), {0x90, 0x00})}},
       Join(Filled(48, 0x00), {0x90, 0x00})},
  };
  auto conn = Connect();
  ASSERT_TRUE(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t before = card.Received().size();
    card.SetHandler(Script(c.steps));
    Expected<Bytes> response = conn->TransmitApdu(c.steps.front().command);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(*response, c.result);
    std::vector<Bytes> expected;
    for (const Exchange& e : c.steps) expected.push_back(e.command);
    std::vector<Bytes> received = card.Received();
    EXPECT_EQ(
        std::vector<Bytes>(received.begin() + static_cast<std::ptrdiff_t>(before), received.end()),
        expected);
  }
}

TEST_F(CardConnService, ACardPulledOutBetweenCommandsIsUnavailable) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Shows that the connection works while the card is in. The card has no script here and answers
  // 90 00.
  EXPECT_EQ(*conn->TransmitApdu({0x00, 0xB0, 0x00, 0x00, 0x02}), (Bytes{0x90, 0x00}));
  card.Remove();
  // The service must have noticed the removal first, or the next transmit would race with it and
  // could fail in another way.
  ASSERT_TRUE(pcsc::testing::WaitForCard(pcscd.ReaderName(), false));
  Expected<Bytes> response = conn->TransmitApdu({0x00, 0xB0, 0x00, 0x00, 0x02});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), Error::CardUnavailable);
}

// The service reports success with nothing received for the exchange the card dropped.
TEST_F(CardConnService, ACardPulledOutWhileAnsweringGivesNoResponse) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // The 61 08 makes the connection send a second command. The script needs no step for it, because
  // the card is gone by then.
  card.SetHandler(Script({{{0x00, 0xB0, 0x00, 0x00, 0x08}, {0x61, 0x08}}}));
  card.DropAtApdu(2);  // the GET RESPONSE
  Expected<Bytes> response = conn->TransmitApdu({0x00, 0xB0, 0x00, 0x00, 0x08});
  ASSERT_FALSE(response) << ::testing::PrintToString(*response);
  EXPECT_EQ(response.error(), Error::TransmissionFailed);
  EXPECT_TRUE(log.Contains("cardconn: received RAPDU without status word"));
  // The same command now fails differently: once the service knows that the card is gone, it
  // reports that itself instead of an empty success.
  ASSERT_TRUE(pcsc::testing::WaitForCard(pcscd.ReaderName(), false));
  response = conn->TransmitApdu({0x00, 0xB0, 0x00, 0x00, 0x08});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), Error::CardUnavailable);
}

TEST_F(CardConnService, TheConnectionIsExclusive) {
  // A second context plays the part of another program that wants the same card.
  pcsc::Context other = *pcsc::Context::Establish();
  {
    // The holder lives only in this block. It lets the card go at the closing brace, and the
    // connect after it depends on that.
    Expected<pcsc::Card> holder = pcsc::Card::Connect(other, pcscd.ReaderName());
    ASSERT_TRUE(holder) << holder.error().message();
    Expected<Conn> conn = Conn::New(context, pcscd.ReaderName());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), Error::ReaderUnavailable);
  }
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Now the roles are swapped. The lower layer gives the service's own code, where Conn gives
  // ReaderUnavailable for the same refusal.
  EXPECT_EQ(pcsc::Card::Connect(other, pcscd.ReaderName()).error(), pcsc::Code::SharingViolation);
}

TEST_F(CardConnService, DestroyResetsTheCardAndLetsOthersIn) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Counted before Destroy, so that a control the card saw earlier cannot satisfy the wait below.
  std::size_t seen = card.Controls().size();
  conn->Destroy();
  EXPECT_TRUE(card.WaitForControl(2, seen, std::chrono::seconds(10)))
      << ::testing::PrintToString(card.Controls());
  pcsc::Context other = *pcsc::Context::Establish();
  EXPECT_TRUE(pcsc::Card::Connect(other, pcscd.ReaderName()));
  EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(log.Messages());
}

TEST_F(CardConnService, ConnectFailures) {
  EXPECT_EQ(Conn::New(context, pcscd.ReaderName(0, 1)).error(), Error::CardUnavailable);  // empty
  EXPECT_EQ(Conn::New(context, "No Such Reader 00 00").error(), Error::ReaderUnavailable);
  EXPECT_EQ(Conn::New(context, "").error(), Error::ReaderUnavailable);
  // Must come last, since the checks above need a running service. The context was made while it
  // still ran, so it is the connect that fails.
  pcscd.Kill();
  EXPECT_EQ(Conn::New(context, pcscd.ReaderName()).error(), Error::ServiceUnavailable);
}

// The standalone card for demos and manual checks speaks the same protocol.
TEST(CardConnServiceTool, TheStandaloneCardAnswersFromItsTable) {
  PcscdFixture pcscd;
  kartozweb::testing::TempDir dir;
  kartozweb::testing::WriteFile(
      dir.path() / "card.json",
      R"({"default": "9000", "responses": [{"command": "00A4040002AABB", "response": "6F029000"}]})");
  kartozweb::testing::Process card = kartozweb::testing::Process::Start(
      {"/usr/bin/python3", (kartozweb::testing::SourceDir() / "demo/virtual_card.py").string(),
       "--port", std::to_string(pcscd.CardPort()), "--table", (dir.path() / "card.json").string()});
  ASSERT_TRUE(pcsc::testing::WaitForCard(pcscd.ReaderName(), true)) << pcscd.Log();
  pcsc::Context context = *pcsc::Context::Establish();
  auto conn = Conn::New(context, pcscd.ReaderName());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(*conn->TransmitApdu({0x00, 0xA4, 0x04, 0x00, 0x02, 0xAA, 0xBB}),
            (Bytes{0x6F, 0x02, 0x90, 0x00}));
  EXPECT_EQ(*conn->TransmitApdu({0x00, 0xB0, 0x00, 0x00}), (Bytes{0x90, 0x00}));
  conn->Destroy();
  EXPECT_TRUE(card.Running());
}

}  // namespace
}  // namespace kartozweb::cardconn
