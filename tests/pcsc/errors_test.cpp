/*
 * Checks how return codes of the service become std::error_code values. An error carries both the
 * code and the call that gave it: the message names the call, comparing with a Code looks at the
 * code alone, and CodeOf gives the number back. Codes outside the table of named ones, and errors
 * of other categories, are covered at the end.
 */
#include "pcsc/errors.hpp"

#include <gtest/gtest.h>
#include <winscard.h>

namespace kartozweb::pcsc {
namespace {

TEST(PcscErrors, SuccessIsNoError) { EXPECT_FALSE(MakeError(Call::Transmit, SCARD_S_SUCCESS)); }

TEST(PcscErrors, CarriesTheServiceCodeAndItsText) {
  struct Case {
    LONG code;
    Code named;
  } cases[] = {
      {SCARD_E_CANCELLED, Code::Cancelled},
      {SCARD_E_UNKNOWN_READER, Code::UnknownReader},
      {SCARD_E_SHARING_VIOLATION, Code::SharingViolation},
      {SCARD_E_NO_SMARTCARD, Code::NoSmartcard},
      {SCARD_E_NOT_READY, Code::NotReady},
      {SCARD_F_COMM_ERROR, Code::CommError},
      {SCARD_E_NOT_TRANSACTED, Code::NotTransacted},
      {SCARD_E_READER_UNAVAILABLE, Code::ReaderUnavailable},
      {SCARD_E_NO_SERVICE, Code::NoService},
      {SCARD_E_NO_READERS_AVAILABLE, Code::NoReadersAvailable},
      {SCARD_W_UNRESPONSIVE_CARD, Code::UnresponsiveCard},
      {SCARD_W_UNPOWERED_CARD, Code::UnpoweredCard},
      {SCARD_W_RESET_CARD, Code::ResetCard},
      {SCARD_W_REMOVED_CARD, Code::RemovedCard},
      {SCARD_W_SECURITY_VIOLATION, Code::SecurityViolation},
  };
  for (const Case& c : cases) {
    std::error_code ec = MakeError(Call::Transmit, c.code);
    EXPECT_EQ(ec, c.named) << std::hex << c.code;
    // The cast brings LONG, whose width depends on the platform, to the 32 bits compared here.
    EXPECT_EQ(CodeOf(ec), static_cast<std::uint32_t>(c.code));
    // The expected text is asked of the library, so this test does not depend on its wording.
    EXPECT_EQ(ec.message(), std::string("SCardTransmit: ") + pcsc_stringify_error(c.code));
  }
  // A shared category is not enough for a match; the code has to agree too.
  EXPECT_NE(MakeError(Call::Cancel, SCARD_E_CANCELLED), Code::NoService);
}

// The text names the call that failed; the code compares equal whichever call gave it.
TEST(PcscErrors, NameTheCallThatFailed) {
  // One code serves for all the calls, so only the name before the colon differs.
  struct Case {
    Call call;
    const char* text;
  } cases[] = {
      {Call::EstablishContext, "SCardEstablishContext: Command cancelled."},
      {Call::ReleaseContext, "SCardReleaseContext: Command cancelled."},
      {Call::ListReaders, "SCardListReaders: Command cancelled."},
      {Call::GetStatusChange, "SCardGetStatusChange: Command cancelled."},
      {Call::Cancel, "SCardCancel: Command cancelled."},
      {Call::Connect, "SCardConnect: Command cancelled."},
      {Call::Transmit, "SCardTransmit: Command cancelled."},
      {Call::Disconnect, "SCardDisconnect: Command cancelled."},
  };
  for (const Case& c : cases) {
    std::error_code ec = MakeError(c.call, SCARD_E_CANCELLED);
    EXPECT_EQ(ec.message(), c.text);
    EXPECT_EQ(ec, Code::Cancelled) << c.text;
    EXPECT_EQ(CodeOf(ec), static_cast<std::uint32_t>(SCARD_E_CANCELLED));
  }
  // Between two error_codes, unlike against a Code, the call does count: the same code from two
  // calls is unequal.
  EXPECT_NE(MakeError(Call::Transmit, SCARD_E_CANCELLED),
            MakeError(Call::Cancel, SCARD_E_CANCELLED));
}

TEST(PcscErrors, UnnamedCodesKeepTheirValue) {
  std::error_code ec = MakeError(Call::Transmit, SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(CodeOf(ec), 0x80100003u);
  // The condition stays in the service's own category, so the code is not taken for an errno
  // value.
  EXPECT_EQ(ec.default_error_condition().category(), CodeCategory());
  // An error from elsewhere gives 0 and not its own value, which could be mistaken for a service
  // code.
  EXPECT_EQ(CodeOf(std::make_error_code(std::errc::io_error)), 0u);
  // An error of another category with the same value is not a service code.
  EXPECT_NE(std::error_code(static_cast<int>(0x80100002u), std::generic_category()),
            Code::Cancelled);
}

}  // namespace
}  // namespace kartozweb::pcsc
