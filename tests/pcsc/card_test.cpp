/*
 * Checks how a card connection is opened, used and closed, against a fake service holding one
 * reader with a card in it. The tests connect through the fixture's context, then read back from
 * the fake which arguments arrived or how often a call was made. A scripted code replaces the
 * fake's own answer for one call, which is how the failures are produced.
 */
#include "pcsc/card.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "tests/pcsc/fake_api.hpp"

namespace kartozweb::pcsc {
namespace {

using testing::FakeApi;
using Op = FakeApi::Op;

class PcscCard : public ::testing::Test {
 protected:
  PcscCard() {
    api.SetReaders({"Reader"});
    api.SetCard("Reader", true);
  }
  // Declared before the context, which releases itself through this object and so must be
  // destroyed first.
  FakeApi api;
  Context context = *Context::Establish(api);
};

TEST_F(PcscCard, ConnectsExclusivelyWithT0OrT1) {
  Expected<Card> card = Card::Connect(context, "Reader");
  ASSERT_TRUE(card);
  EXPECT_EQ(api.Last().reader, "Reader");
  EXPECT_EQ(api.Last().share_mode, static_cast<DWORD>(SCARD_SHARE_EXCLUSIVE));
  EXPECT_EQ(api.Last().protocols, static_cast<DWORD>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
  EXPECT_EQ(card->protocol(), static_cast<DWORD>(SCARD_PROTOCOL_T1));

  api.Script(Op::Connect, {SCARD_E_SHARING_VIOLATION});
  EXPECT_EQ(Card::Connect(context, "Reader").error(), Code::SharingViolation);
}

TEST_F(PcscCard, TransmitsUnderTheActiveProtocolIntoAFullSizeBuffer) {
  Card card = *Card::Connect(context, "Reader");
  api.SetTransmitHandler([](const Bytes&, Bytes& response) {
    response = {0x01, 0x02, 0x90, 0x00};
    return SCARD_S_SUCCESS;
  });
  EXPECT_EQ(*card.Transmit(Bytes{0x00, 0xA4, 0x04, 0x00}), (Bytes{0x01, 0x02, 0x90, 0x00}));
  FakeApi::Arguments last = api.Last();
  EXPECT_EQ(last.send_pci.dwProtocol, static_cast<unsigned long>(SCARD_PROTOCOL_T1));
  // The size of SCARD_IO_REQUEST where unsigned long has 8 bytes: two such fields make 16.
  EXPECT_EQ(last.send_pci.cbPciLength, 16u);
  EXPECT_EQ(last.receive_capacity, 65548u);
  EXPECT_EQ(api.Transmitted(), std::vector<Bytes>{Bytes({0x00, 0xA4, 0x04, 0x00})});
}

TEST_F(PcscCard, PassesShortResponsesAndFailuresOnUnchanged) {
  Card card = *Card::Connect(context, "Reader");
  api.SetTransmitHandler([](const Bytes&, Bytes& response) {
    response = {0x90};
    return SCARD_S_SUCCESS;
  });
  // One byte is too short for a status word, yet it comes back as data and not as an error.
  EXPECT_EQ(*card.Transmit(Bytes{0x00, 0xB0, 0x00, 0x00}), Bytes{0x90});
  api.Script(Op::Transmit, {SCARD_W_REMOVED_CARD});
  EXPECT_EQ(card.Transmit(Bytes{0x00, 0xB0, 0x00, 0x00}).error(), Code::RemovedCard);
}

TEST_F(PcscCard, DisconnectsOnceWithReset) {
  {
    Card card = *Card::Connect(context, "Reader");
    Card moved = std::move(card);
  }
  // Two Card objects left the scope, but the moved-from one has nothing to disconnect.
  EXPECT_EQ(api.Calls(Op::Disconnect), 1);
  EXPECT_EQ(api.Last().disposition, static_cast<DWORD>(SCARD_RESET_CARD));
  {
    Card card = *Card::Connect(context, "Reader");
    EXPECT_FALSE(card.Disconnect());
    EXPECT_FALSE(card.valid());
  }
  // The count runs on from the first block: one more for the explicit call, none for the
  // destructor after it.
  EXPECT_EQ(api.Calls(Op::Disconnect), 2);
}

TEST_F(PcscCard, DisconnectFailureOnDestructionIsLogged) {
  logging::Capture log;
  api.Script(Op::Disconnect, {SCARD_E_NO_SERVICE});
  { Card card = *Card::Connect(context, "Reader"); }
  EXPECT_TRUE(log.ContainsPrefix(
      "pcsc: failed to disconnect from card: SCardDisconnect: Service not available."))
      << ::testing::PrintToString(log.Messages());
}

}  // namespace
}  // namespace kartozweb::pcsc
