#include "pcsc/errors.hpp"

#include <gtest/gtest.h>
#include <winscard.h>

namespace kartozweb::pcsc {
namespace {

TEST(PcscErrors, SuccessIsNoError) { EXPECT_FALSE(MakeError(SCARD_S_SUCCESS)); }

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
    std::error_code ec = MakeError(c.code);
    EXPECT_EQ(ec, c.named) << std::hex << c.code;
    EXPECT_EQ(CodeOf(ec), static_cast<std::uint32_t>(c.code));
    EXPECT_EQ(ec.message(), std::string("pcsc: ") + pcsc_stringify_error(c.code));
  }
  EXPECT_EQ(MakeError(SCARD_E_CANCELLED).message(), "pcsc: Command cancelled.");
  EXPECT_NE(MakeError(SCARD_E_CANCELLED), Code::NoService);
}

TEST(PcscErrors, UnnamedCodesKeepTheirValue) {
  std::error_code ec = MakeError(SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(CodeOf(ec), 0x80100003u);
  EXPECT_EQ(ec.category(), ErrorCategory());
  EXPECT_EQ(CodeOf(std::make_error_code(std::errc::io_error)), 0u);
}

}  // namespace
}  // namespace kartozweb::pcsc
