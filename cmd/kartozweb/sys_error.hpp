// System failures as the program's log lines show them: "open /home/u/x.json: No such file
// or directory".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace kartozweb::app {

std::string SysError(std::string_view op, std::string_view path, int err);
std::string SysError(std::string_view op, std::string_view path, const std::error_code& err);

}  // namespace kartozweb::app
