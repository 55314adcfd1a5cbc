// The layer against a private pcscd with the virtual reader driver and a virtual card.
#include <gtest/gtest.h>

#include <algorithm>

#include "pcsc/card.hpp"
#include "pcsc/context.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::pcsc {
namespace {

using kartozweb::testing::PcscdFixture;
using kartozweb::testing::VirtualCard;

// Both rounds run in one process, and the names differ so that a context still bound to the first
// daemon would list the wrong readers. The context is declared after the fixture and is therefore
// gone before its daemon.
TEST(PcscService, EachFixtureInTheProcessReachesItsOwnDaemon) {
  for (const char* name : {"First Test Reader", "Second Test Reader"}) {
    PcscdFixture pcscd({name});
    Context context = *Context::Establish();
    EXPECT_EQ(*context.ListReaders(),
              (std::vector<std::string>{pcscd.ReaderName(0, 0), pcscd.ReaderName(0, 1)}))
        << pcscd.Log();
  }
}

// The daemon reads its entries in directory order, so only the slots of one entry have a
// known order among themselves.
TEST(PcscService, SeveralEntriesGiveTwoReadersEach) {
  PcscdFixture pcscd({"Alpha Reader", "Beta Reader"});
  Context context = *Context::Establish();
  std::vector<std::string> names = *context.ListReaders();
  // The expected list is already written in sorted order; a further entry needs a name that sorts
  // after the others.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{pcscd.ReaderName(0, 0), pcscd.ReaderName(0, 1),
                                             pcscd.ReaderName(1, 0), pcscd.ReaderName(1, 1)}))
      << pcscd.Log();
}

TEST(PcscService, ExchangesApdusWithTheVirtualCard) {
  PcscdFixture pcscd;
  Context context = *Context::Establish();
  // The reader exists but its slot is still empty, which must be told apart from an unknown
  // reader.
  EXPECT_EQ(Card::Connect(context, pcscd.ReaderName()).error(), Code::NoSmartcard);

  VirtualCard card(pcscd.CardPort());
  card.SetHandler([](const Bytes& command) {
    // Reversing the command ties the answer to the bytes sent: 00 CA 01 02 comes back as 02 01 CA
    // 00, then 90 00.
    Bytes response(command.rbegin(), command.rend());
    response.insert(response.end(), {0x90, 0x00});
    return response;
  });
  ASSERT_TRUE(card.Insert());
  // Keeps the connect below from racing the daemon's discovery of the card.
  ASSERT_TRUE(testing::WaitForCard(pcscd.ReaderName(), true));

  Expected<Card> connected = Card::Connect(context, pcscd.ReaderName());
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(*connected->Transmit(Bytes{0x00, 0xCA, 0x01, 0x02}),
            (Bytes{0x02, 0x01, 0xCA, 0x00, 0x90, 0x00}));
  EXPECT_FALSE(connected->Disconnect());
  EXPECT_EQ(card.Received(), std::vector<Bytes>{Bytes({0x00, 0xCA, 0x01, 0x02})});
}

}  // namespace
}  // namespace kartozweb::pcsc
