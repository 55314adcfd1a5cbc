#include "proxy/errors.hpp"

#include <string>

namespace kartozweb::proxy {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "proxy"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::Websocket:
        return "proxy: websocket error";
      case Error::Protocol:
        return "proxy: protocol error";
    }
    return "proxy: unknown error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

}  // namespace kartozweb::proxy
