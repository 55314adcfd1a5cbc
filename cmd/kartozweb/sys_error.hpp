// System failures as the program's log lines show them: "open /home/u/x.json: No such file
// or directory".
#pragma once

#include <string>
#include <string_view>

namespace kartozweb::app {

std::string SysError(std::string_view op, std::string_view path, int err);

}  // namespace kartozweb::app
