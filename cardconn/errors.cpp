#include "cardconn/errors.hpp"

#include <string>

namespace kartozweb::cardconn {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "cardconn"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::ServiceUnavailable:
        return "cardconn: smart card service is unavailable";
      case Error::ReaderUnavailable:
        return "cardconn: smart card reader is unavailable";
      case Error::CardUnavailable:
        return "cardconn: smart card is unavailable";
      case Error::TransmissionFailed:
        return "cardconn: APDU transmission failed";
      case Error::Unknown:
        return "cardconn: unknown error";
    }
    return "cardconn: unknown error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

}  // namespace kartozweb::cardconn
