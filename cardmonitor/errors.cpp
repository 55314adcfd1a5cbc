#include "cardmonitor/errors.hpp"

#include <string>

namespace kartozweb::cardmonitor {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "cardmonitor"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::ServiceUnavailable:
        return "cardmonitor: smart card service is unavailable";
      case Error::Unknown:
        return "cardmonitor: unknown error";
    }
    return "cardmonitor: unknown error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

}  // namespace kartozweb::cardmonitor
