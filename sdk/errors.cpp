/*
 * Gives the session's five error values their texts through one static category object, built on
 * the first call; std::error_code compares categories by address, so every caller must get this
 * same object.
 */
#include "sdk/errors.hpp"

#include "errors/category.hpp"

namespace kartozweb::sdk {

const std::error_category& ErrorCategory(Error) {
  static const errors::FixedCategory<Error, 5> category(
      "sdk", {{
                 {Error::CouldNotConnect, "sdk: could not connect to endpoint"},
                 {Error::SSLProblem, "sdk: could not connect to endpoint - SSL problem"},
                 {Error::UnsupportedProtocolVersion, "sdk: unsupported protocol version"},
                 {Error::Disconnected, "sdk: disconnected"},
                 {Error::InvalidMessage, "sdk: invalid message"},
             }});
  return category;
}

}  // namespace kartozweb::sdk
