// The card connection against the fake service: error mapping and the GET RESPONSE rules.
#include "cardconn/conn.hpp"
#include "tests/cardconn/apdu_bytes.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "pcsc/errors.hpp"
#include "tests/pcsc/fake_api.hpp"

namespace kartozweb::cardconn {
namespace {

using pcsc::testing::FakeApi;
using Op = FakeApi::Op;

using testing::Filled;
using testing::Join;

// Runs the connection on a scripted service with one reader and a card in it, so each return code
// and answer can be chosen by the test. The context works through `api`, which is therefore
// declared before it and outlives it.
class CardConn : public ::testing::Test {
 protected:
  CardConn() {
    api.SetReaders({"Reader"});
    api.SetCard("Reader", true);
  }
  // Returns nullopt after recording the failure, because ASSERT macros need a function that
  // returns void.
  std::optional<Conn> Connect() {
    Expected<Conn> conn = Conn::New(context, "Reader");
    EXPECT_TRUE(conn);
    if (!conn) return std::nullopt;
    return std::move(*conn);
  }
  // The card answers the commands it gets with these responses, in order.
  void CardAnswers(std::vector<Bytes> responses) {
    // The handler owns its copy of the answers and its position, so each call to CardAnswers
    // starts again from the first answer.
    api.SetTransmitHandler([responses, next = std::size_t{0}](const Bytes&, Bytes& out) mutable {
      // An extra command after the last answer gets 6F 00 instead of reading past the end of the
      // list.
      out = next < responses.size() ? responses[next++] : Bytes{0x6F, 0x00};
      return static_cast<LONG>(SCARD_S_SUCCESS);
    });
  }

  logging::Capture log;
  FakeApi api;
  pcsc::Context context = *pcsc::Context::Establish(api);
};

// The meaning of a code depends on the call. SCARD_W_REMOVED_CARD is Unknown here but
// CardUnavailable when transmitting, and SCARD_E_UNKNOWN_READER is ReaderUnavailable here but
// Unknown there, so the two tables cannot be merged.
TEST_F(CardConn, ConnectFailuresBecomePackageErrors) {
  struct Case {
    LONG code;
    std::error_code expected;
  } cases[] = {
      {SCARD_E_NO_SERVICE, Error::ServiceUnavailable},
      {SCARD_F_COMM_ERROR, Error::ServiceUnavailable},
      {SCARD_E_READER_UNAVAILABLE, Error::ReaderUnavailable},
      {SCARD_E_UNKNOWN_READER, Error::ReaderUnavailable},
      {SCARD_E_SHARING_VIOLATION, Error::ReaderUnavailable},
      {SCARD_E_NO_SMARTCARD, Error::CardUnavailable},
      {SCARD_E_NOT_READY, Error::CardUnavailable},
      {SCARD_W_UNPOWERED_CARD, Error::CardUnavailable},
      {SCARD_W_UNRESPONSIVE_CARD, Error::CardUnavailable},
      {SCARD_W_REMOVED_CARD, Error::Unknown},
      {SCARD_E_INVALID_HANDLE, Error::Unknown},
  };
  for (const Case& c : cases) {
    // Replaces the outcome of the next connect only; the reader and its card stay in place for the
    // following rows.
    api.Script(Op::Connect, {c.code});
    Expected<Conn> conn = Conn::New(context, "Reader");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), c.expected) << pcsc::MakeError(pcsc::Call::Connect, c.code).message();
  }
  // Connect failures are handed to the caller without a log line, even those that become Unknown.
  EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(log.Messages());
  // A connect that failed holds no card, so there is nothing to disconnect.
  EXPECT_EQ(api.Calls(Op::Disconnect), 0);
}

TEST_F(CardConn, TransmitFailuresBecomePackageErrors) {
  struct Case {
    LONG code;
    std::error_code expected;
    const char* logged;
  } cases[] = {
      {SCARD_E_NO_SERVICE, Error::ServiceUnavailable, nullptr},
      {SCARD_F_COMM_ERROR, Error::ServiceUnavailable, nullptr},
      {SCARD_E_READER_UNAVAILABLE, Error::ReaderUnavailable, nullptr},
      {SCARD_W_RESET_CARD, Error::CardUnavailable, nullptr},
      {SCARD_W_REMOVED_CARD, Error::CardUnavailable, nullptr},
      {SCARD_E_NOT_TRANSACTED, Error::TransmissionFailed, nullptr},
      {SCARD_E_UNKNOWN_READER, Error::Unknown,
       "cardconn: failed to transmit APDU: SCardTransmit: Unknown reader specified."},
      {SCARD_E_INVALID_HANDLE, Error::Unknown,
       "cardconn: failed to transmit APDU: SCardTransmit: Invalid handle."},
  };
  auto conn = Connect();
  for (const Case& c : cases) {
    log.Clear();
    api.Script(Op::Transmit, {c.code});
    Expected<Bytes> response = conn->TransmitApdu(Bytes{0x00, 0xB0, 0x00, 0x00, 0x10});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.expected)
        << pcsc::MakeError(pcsc::Call::Transmit, c.code).message();
    std::vector<std::string> expected_log;
    if (c.logged != nullptr) expected_log.emplace_back(c.logged);
    EXPECT_EQ(log.Messages(), expected_log);
  }
}

TEST_F(CardConn, GetResponseRules) {
  const Bytes data20 = Filled(20, 0x10);
  const Bytes data26 = Filled(26, 0x40);
  const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};
  const Bytes select_le = Join(select, {0x00});
  auto get = [](std::uint8_t p3) { return Bytes{0x00, 0xC0, 0x00, 0x00, p3}; };
  struct Case {
    const char* what;
    Bytes command;
    std::vector<Bytes> card;  // the card's answers, in order
    std::vector<Bytes> sent;  // after the command itself
    Bytes result;
  } cases[] = {
      {"data with the status word is returned unchanged",
       select,
       {Join(data20, {0x90, 0x00})},
       {},
       Join(data20, {0x90, 0x00})},
      {"data with any status word is returned unchanged",
       select,
       {Join(data20, {0x62, 0x83})},
       {},
       Join(data20, {0x62, 0x83})},
      {"90 00 alone is fetched after; an error answer is dropped",
       select,
       {{0x90, 0x00}, {0x6D, 0x00}},
       {get(0x00)},
       {0x90, 0x00}},
      {"61 then 6C retries with the length, 90 ends; first status word last",
       select_le,
       {{0x61, 0x1A}, {0x6C, 0x1A}, Join(data26, {0x90, 0x00})},
       {get(0x00), get(0x1A)},
       Join(data26, {0x61, 0x1A})},
      {"three 61 answers are joined and no fourth fetch follows",
       {0x80, 0xCA, 0x9F, 0x7F, 0x05},
       {{0x61, 0x04}, {0x01, 0x02, 0x61, 0x03}, {0x03, 0x04, 0x05, 0x61, 0x02}, {0x06, 0x61, 0x01}},
       {get(0x05), get(0x03), get(0x02)},
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x61, 0x04}},
      {"data that comes with 6C is not kept",
       {0x00, 0xB0, 0x00, 0x00},
       {{0x61, 0x02}, {0xEE, 0x6C, 0x02}, {0xAA, 0xBB, 0x90, 0x01}},
       {get(0x00), get(0x02)},
       {0xAA, 0xBB, 0x61, 0x02}},
      {"an error status alone is fetched after too",
       {0x00, 0xB0, 0x00, 0x00, 0x1D},
       {{0x6A, 0x82}, {0x6A, 0x82}},
       {get(0x1D)},
       {0x6A, 0x82}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApi fake;
    fake.SetReaders({"R"});
    fake.SetCard("R", true);
    pcsc::Context ctx = *pcsc::Context::Establish(fake);
    Conn conn = std::move(*Conn::New(ctx, "R"));
    std::vector<Bytes> answers = c.card;
    fake.SetTransmitHandler([answers, next = std::size_t{0}](const Bytes&, Bytes& out) mutable {
      out = next < answers.size() ? answers[next++] : Bytes{0x6F, 0x00};
      return static_cast<LONG>(SCARD_S_SUCCESS);
    });
    Expected<Bytes> response = conn.TransmitApdu(c.command);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(*response, c.result);
    std::vector<Bytes> sent{c.command};
    sent.insert(sent.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(fake.Transmitted(), sent);
  }
}

TEST_F(CardConn, ExpectedLengthForTheFirstGetResponse) {
  Bytes lc251 = Filled(256, 0);
  lc251[4] = 0xFB;
  Bytes lc251_le = Join(lc251, {0x42});
  struct Case {
    Bytes command;
    std::uint8_t le;
  } cases[] = {
      {{0x00}, 0},
      {{0x00, 0xB0, 0x00, 0x00}, 0},
      {{0x00, 0xB0, 0x00, 0x00, 0x1D}, 0x1D},
      {{0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA}, 0},
      {{0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 0},
      {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x42}, 0x42},
      {lc251, 0},
      {lc251_le, 0x42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpectedLength(c.command), c.le) << c.command.size() << " bytes";
  }
  // And it reaches the card.
  auto conn = Connect();
  CardAnswers({{0x90, 0x00}, {0x90, 0x00}});
  ASSERT_TRUE(conn->TransmitApdu({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x42}));
  EXPECT_EQ(api.Transmitted().back(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x42}));
}

// Two bytes have arrived when the third transmit fails. The caller gets the error alone, never a
// part of the data that could pass for a whole answer.
TEST_F(CardConn, AFailedGetResponseDropsWhatWasGathered) {
  auto conn = Connect();
  CardAnswers({{0x61, 0x04}, {0x01, 0x02, 0x61, 0x02}});
  // The first two transmits succeed and take their answers from the handler; the third fails
  // before it gets one.
  api.Script(Op::Transmit, {SCARD_S_SUCCESS, SCARD_S_SUCCESS, SCARD_W_REMOVED_CARD});
  Expected<Bytes> response = conn->TransmitApdu({0x00, 0xB0, 0x00, 0x00, 0x04});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), Error::CardUnavailable);
}

TEST_F(CardConn, NeitherAnEmptyCommandNorAResponseWithoutStatusWordPasses) {
  auto conn = Connect();
  Expected<Bytes> empty = conn->TransmitApdu({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::TransmissionFailed);
  EXPECT_TRUE(api.Transmitted().empty());
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"cardconn: refusing to transmit an empty APDU"});

  for (const std::vector<Bytes>& answers :
       {std::vector<Bytes>{{}}, {{0x90}}, {{0x61, 0x10}, {}}, {{0x61, 0x10}, {0x61}}}) {
    log.Clear();
    CardAnswers(answers);
    Expected<Bytes> response = conn->TransmitApdu({0x00, 0xB0, 0x00, 0x00, 0x10});
    ASSERT_FALSE(response) << ::testing::PrintToString(*response);
    EXPECT_EQ(response.error(), Error::TransmissionFailed);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"cardconn: received RAPDU without status word"});
  }
}

// Destroy may be called again, and the destructor adds no second disconnect after it. The count of
// one also covers the Conn that was moved from inside Connect, which must no longer own the card.
TEST_F(CardConn, DestroyDisconnectsOnceWithReset) {
  auto conn = Connect();
  conn->Destroy();
  EXPECT_EQ(api.Calls(Op::Disconnect), 1);
  EXPECT_EQ(api.Last().disposition, static_cast<DWORD>(SCARD_RESET_CARD));
  conn->Destroy();
  conn.reset();
  EXPECT_EQ(api.Calls(Op::Disconnect), 1);
  { auto dropped = Connect(); }
  // A connection that goes out of scope without Destroy disconnects as well, which makes the
  // second call.
  EXPECT_EQ(api.Calls(Op::Disconnect), 2);
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(CardConn, AFailedDisconnectIsLoggedAndIgnored) {
  auto conn = Connect();
  api.Script(Op::Disconnect, {SCARD_E_NO_SERVICE});
  conn->Destroy();
  EXPECT_EQ(
      log.Messages(),
      std::vector<std::string>{
          "cardconn: failed to disconnect from card: SCardDisconnect: Service not available."});
}

TEST(CardConnErrors, Messages) {
  EXPECT_EQ(std::error_code(Error::ServiceUnavailable).message(),
            "cardconn: smart card service is unavailable");
  EXPECT_EQ(std::error_code(Error::ReaderUnavailable).message(),
            "cardconn: smart card reader is unavailable");
  EXPECT_EQ(std::error_code(Error::CardUnavailable).message(),
            "cardconn: smart card is unavailable");
  EXPECT_EQ(std::error_code(Error::TransmissionFailed).message(),
            "cardconn: APDU transmission failed");
  EXPECT_EQ(std::error_code(Error::Unknown).message(), "cardconn: unknown error");
}

}  // namespace
}  // namespace kartozweb::cardconn
