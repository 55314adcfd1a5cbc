/*
 * Supplies the category and texts behind the monitor's error values; it is a single static object
 * because std::error_code compares categories by address.
 */
#include "cardmonitor/errors.hpp"

#include "errors/category.hpp"

namespace kartozweb::cardmonitor {

const std::error_category& ErrorCategory(Error) {
  static const errors::FixedCategory<Error, 2> category(
      "cardmonitor",
      {{
          {Error::ServiceUnavailable, "cardmonitor: smart card service is unavailable"},
          {Error::Unknown, "cardmonitor: unknown error"},
      }});
  return category;
}

}  // namespace kartozweb::cardmonitor
