/*
 * Supplies the error category that pairs each connection error with its fixed text.
 */
#include "cardconn/errors.hpp"

#include "errors/category.hpp"

namespace kartozweb::cardconn {

const std::error_category& ErrorCategory(Error) {
  // Error codes compare categories by address, so there must be a single instance; it is built on
  // the first call.
  static const errors::FixedCategory<Error, 5> category(
      "cardconn", {{
                      {Error::ServiceUnavailable, "cardconn: smart card service is unavailable"},
                      {Error::ReaderUnavailable, "cardconn: smart card reader is unavailable"},
                      {Error::CardUnavailable, "cardconn: smart card is unavailable"},
                      {Error::TransmissionFailed, "cardconn: APDU transmission failed"},
                      {Error::Unknown, "cardconn: unknown error"},
                  }});
  return category;
}

}  // namespace kartozweb::cardconn
