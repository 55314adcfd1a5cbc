#include "cmd/kartozweb/log_setup.hpp"

#include <memory>

#include "cmd/kartozweb/dirs.hpp"
#include "logging/logger.hpp"
#include "logging/rotating_file.hpp"

namespace kartozweb::app {
namespace {

bool log_file_in_use = false;  // main thread only

void PointLoggerAtLogFile(bool clean_up_at_open) {
  auto dir = getDataDir();
  if (!dir) {
    // Written while the time stamp is still without microseconds.
    logging::Log("Failed to get data dir: ", dir.error());
  } else {
    logging::RotatingFile::Options options;
    options.path = JoinPath({*dir, "log.txt"});
    options.clean_up_at_open = clean_up_at_open;
    logging::ExchangeWriter(std::make_unique<logging::RotatingFile>(std::move(options)));
    log_file_in_use = true;
  }
  logging::SetMicroseconds(true);
}

}  // namespace

void setUpLogging() { PointLoggerAtLogFile(true); }

void ReopenLogFile() { PointLoggerAtLogFile(false); }

bool LogFileInUse() { return log_file_in_use; }

void CloseLogFile() {
  logging::ExchangeWriter(nullptr);
  log_file_in_use = false;
}

}  // namespace kartozweb::app
