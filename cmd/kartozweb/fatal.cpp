#include "cmd/kartozweb/fatal.hpp"

#include <unistd.h>

#include "cmd/kartozweb/log_setup.hpp"
#include "logging/logger.hpp"

namespace kartozweb::app {

void FatalStartupLine(std::string_view message) {
  if (LogFileInUse() && ::isatty(STDERR_FILENO) == 1) {
    // The log's own form: escaped, so that a hostile launch URI cannot drive the terminal.
    logging::MakeStderrWriter()->Write(logging::FormatLine(message, true));
  }
  logging::FatalLine(message);
}

}  // namespace kartozweb::app
