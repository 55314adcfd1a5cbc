#include "websocket/errors.hpp"

#include <string>

namespace kartozweb::websocket {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::ConnectFailed:
        return "websocket: could not connect";
      case Error::Tls:
        return "websocket: TLS failure";
      case Error::Certificate:
        return "websocket: server certificate not valid";
      case Error::Closed:
        return "websocket: connection closed by the peer";
      case Error::Timeout:
        return "websocket: read timeout";
      case Error::MessageTooBig:
        return "websocket: message too big";
      case Error::Aborted:
        return "websocket: connection closed locally";
      case Error::Unwritable:
        return "websocket: connection not writable";
      case Error::Failed:
        return "websocket: connection failed";
    }
    return "websocket: unknown error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

}  // namespace kartozweb::websocket
