// The end of a start-up that cannot go on. Someone who runs the program by hand sees why
// on the terminal; a browser's launch leaves it in the log only.
#pragma once

#include <string_view>

#include "textform/concat.hpp"

namespace kartozweb::app {

// Logs the line and, when standard error is a terminal the log does not already go to,
// writes it there too; then ends the process with status 1 (as logging::Fatal does).
[[noreturn]] void FatalStartupLine(std::string_view message);

template <class... Parts>
[[noreturn]] void FatalStartup(const Parts&... parts) {
  FatalStartupLine(textform::Concat(parts...));
}

}  // namespace kartozweb::app
