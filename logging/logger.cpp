#include "logging/logger.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kartozweb::logging {
namespace {

class StderrWriter final : public Writer {
 public:
  void Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

struct Logger {
  std::mutex mu;
  std::unique_ptr<Writer> writer = std::make_unique<StderrWriter>();
  bool microseconds = false;
};

// Never destroyed: threads may still log while the process exits.
Logger& TheLogger() {
  static Logger* logger = new Logger;
  return *logger;
}

}  // namespace

std::unique_ptr<Writer> MakeStderrWriter() { return std::make_unique<StderrWriter>(); }

std::unique_ptr<Writer> ExchangeWriter(std::unique_ptr<Writer> writer) {
  if (!writer) writer = MakeStderrWriter();
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.writer.swap(writer);
  return writer;
}

void SetMicroseconds(bool on) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.microseconds = on;
}

std::string FormatLine(std::string_view message, bool microseconds) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[40];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (microseconds) {
    n += std::snprintf(stamp + n, sizeof stamp - static_cast<size_t>(n), ".%06ld",
                       static_cast<long>(now.tv_usec));
  }
  std::string line;
  line.reserve(static_cast<size_t>(n) + 1 + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.push_back(' ');
  // One message, one line: a line break from outside input (a launch URI, a peer's text)
  // must not be able to forge further log lines.
  const bool ends_in_newline = !message.empty() && message.back() == '\n';
  if (ends_in_newline) message.remove_suffix(1);
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

void LogLine(std::string_view message) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.writer->Write(FormatLine(message, logger.microseconds));
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

}  // namespace kartozweb::logging
