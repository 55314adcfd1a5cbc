#include "cmd/kartozweb/log_setup.hpp"

#include <memory>

#include "cmd/kartozweb/dirs.hpp"
#include "logging/logger.hpp"
#include "logging/rotating_file.hpp"

namespace kartozweb::app {

void setUpLogging() {
  auto dir = getDataDir();
  if (!dir) {
    // Written while the time stamp is still without microseconds.
    logging::Log("Failed to get data dir: ", dir.error());
  } else {
    logging::RotatingFile::Options options;
    options.path = joinPath({*dir, "log.txt"});
    logging::ExchangeWriter(std::make_unique<logging::RotatingFile>(std::move(options)));
  }
  logging::SetMicroseconds(true);
}

void closeLogFile() { logging::ExchangeWriter(nullptr); }

}  // namespace kartozweb::app
