/*
 * Joins an operation, a path and the system's message into one line of text, from either an errno
 * number or a std::error_code.
 */
#include "cmd/kartozweb/sys_error.hpp"

#include <system_error>

#include "textform/concat.hpp"

namespace kartozweb::app {

std::string SysError(std::string_view op, std::string_view path, int err) {
  return textform::Concat(op, " ", path, ": ", std::generic_category().message(err));
}

std::string SysError(std::string_view op, std::string_view path, const std::error_code& err) {
  return textform::Concat(op, " ", path, ": ", err.message());
}

}  // namespace kartozweb::app
