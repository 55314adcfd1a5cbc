#include "sdk/errors.hpp"

#include <string>

namespace kartozweb::sdk {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sdk"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::CouldNotConnect:
        return "sdk: could not connect to endpoint";
      case Error::SSLProblem:
        return "sdk: could not connect to endpoint - SSL problem";
      case Error::UnsupportedProtocolVersion:
        return "sdk: unsupported protocol version";
      case Error::Disconnected:
        return "sdk: disconnected";
      case Error::InvalidMessage:
        return "sdk: invalid message";
    }
    return "sdk: unknown error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

}  // namespace kartozweb::sdk
