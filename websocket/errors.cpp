/*
 * Supplies the std::error_category behind the connection layer's codes, with one fixed message per
 * Error value.
 */
#include "websocket/errors.hpp"

#include "errors/category.hpp"

namespace kartozweb::websocket {

const std::error_category& ErrorCategory(Error) {
  // One static object serves all calls, because std::error_code compares categories by address.
  // The parameter's value is ignored; its type selects the overload. A new Error value needs its
  // own row and a higher count.
  static const errors::FixedCategory<Error, 9> category(
      "websocket", {{
                       {Error::ConnectFailed, "websocket: could not connect"},
                       {Error::Tls, "websocket: TLS failure"},
                       {Error::Certificate, "websocket: server certificate not valid"},
                       {Error::Closed, "websocket: connection closed by the peer"},
                       {Error::Timeout, "websocket: read timeout"},
                       {Error::MessageTooBig, "websocket: message too big"},
                       {Error::Aborted, "websocket: connection closed locally"},
                       {Error::Unwritable, "websocket: connection not writable"},
                       {Error::Failed, "websocket: connection failed"},
                   }});
  return category;
}

}  // namespace kartozweb::websocket
