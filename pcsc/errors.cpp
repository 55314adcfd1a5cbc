#include "pcsc/errors.hpp"

#include <winscard.h>

#include <string>

namespace kartozweb::pcsc {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pcsc"; }
  std::string message(int value) const override {
    auto code = static_cast<LONG>(static_cast<std::uint32_t>(value));
    return std::string("pcsc: ") + pcsc_stringify_error(code);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

std::error_code MakeError(long return_code) {
  if (return_code == SCARD_S_SUCCESS) return {};
  auto code = static_cast<std::uint32_t>(return_code);
  return {static_cast<int>(code), ErrorCategory()};
}

std::uint32_t CodeOf(const std::error_code& ec) {
  if (ec.category() != ErrorCategory()) return 0;
  return static_cast<std::uint32_t>(ec.value());
}

}  // namespace kartozweb::pcsc
