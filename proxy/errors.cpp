#include "proxy/errors.hpp"

#include "errors/category.hpp"

namespace kartozweb::proxy {

const std::error_category& ErrorCategory(Error) {
  static const errors::FixedCategory<Error, 2> category(
      "proxy", {{
                   {Error::Websocket, "proxy: websocket error"},
                   {Error::Protocol, "proxy: protocol error"},
               }});
  return category;
}

}  // namespace kartozweb::proxy
