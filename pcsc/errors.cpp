#include "pcsc/errors.hpp"

#include <winscard.h>

#include <array>
#include <string>

namespace kartozweb::pcsc {
namespace {

std::string Describe(int value) {
  // Codes such as 0x80100002 are negative as int. Going through uint32_t keeps them from being
  // sign-extended where LONG has 64 bits.
  return pcsc_stringify_error(static_cast<LONG>(static_cast<std::uint32_t>(value)));
}

class CodeCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pcsc"; }
  std::string message(int value) const override { return "pcsc: " + Describe(value); }
};

// Errors of one library call: "SCardTransmit: Card was removed.", equal to the named code
// of the same value.
class CallCategory final : public std::error_category {
 public:
  explicit constexpr CallCategory(const char* call) : call_(call) {}
  const char* name() const noexcept override { return "pcsc"; }
  std::string message(int value) const override {
    return std::string(call_) + ": " + Describe(value);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    return {value, CodeCategory()};
  }

 private:
  const char* call_;
};

}  // namespace

// Categories compare by address, so there must be just this one object.
const std::error_category& CodeCategory() {
  static const CodeCategoryImpl category;
  return category;
}

std::error_code MakeError(Call call, long return_code) {
  if (return_code == SCARD_S_SUCCESS) return {};
  // In the order of Call.
  static const std::array<CallCategory, 8> categories{
      CallCategory("SCardEstablishContext"), CallCategory("SCardReleaseContext"),
      CallCategory("SCardListReaders"),      CallCategory("SCardGetStatusChange"),
      CallCategory("SCardCancel"),           CallCategory("SCardConnect"),
      CallCategory("SCardTransmit"),         CallCategory("SCardDisconnect"),
  };
  auto code = static_cast<std::uint32_t>(return_code);
  return {static_cast<int>(code), categories.at(static_cast<std::size_t>(call))};
}

std::uint32_t CodeOf(const std::error_code& ec) {
  // Tested by type, which covers the eight categories at once; a success value has another
  // category and gives 0.
  if (dynamic_cast<const CallCategory*>(&ec.category()) == nullptr) return 0;
  return static_cast<std::uint32_t>(ec.value());
}

}  // namespace kartozweb::pcsc
