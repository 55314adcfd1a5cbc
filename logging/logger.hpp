// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS.uuuuuu message" in local time
// and reaches the writer whole, so lines from different threads never interleave.
//
// Thread-safety: every function here may be called from any thread at any time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "textform/concat.hpp"

namespace kartozweb::logging {

// Where finished lines go. Write receives one whole line, line end included, and must not
// throw; a line it cannot store is lost, the program goes on.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to standard error; the logger's writer until another is installed.
std::unique_ptr<Writer> MakeStderrWriter();

// Installs `writer` (standard error when null) and returns the one it replaces.
std::unique_ptr<Writer> ExchangeWriter(std::unique_ptr<Writer> writer);

// Whether the time carries six digits of microseconds. Off until logging is set up.
void SetMicroseconds(bool on);

// Writes one line made of `message`; a line end is added unless it already ends in one.
void LogLine(std::string_view message);

// Log("main: proxy error: ", ec) — the parts' plain text forms joined without separators.
template <class... Parts>
void Log(const Parts&... parts) {
  LogLine(textform::Concat(parts...));
}

// Logs the line, then ends the process at once with status 1: no destructors, no static
// tear-down, so nothing runs under threads that may still be alive.
[[noreturn]] void FatalLine(std::string_view message);

template <class... Parts>
[[noreturn]] void Fatal(const Parts&... parts) {
  FatalLine(textform::Concat(parts...));
}

// Formats a line as the logger would at this moment (exposed for the writers' tests).
std::string FormatLine(std::string_view message, bool microseconds);

}  // namespace kartozweb::logging
