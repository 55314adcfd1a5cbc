#include "logging/logger.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "textform/utf8.hpp"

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

void AppendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// One message, one line, plain text: much of what is logged comes from outside (a launch
// URI, a page's or a server's text), and a reader who runs `cat log.txt` must see neither
// forged lines nor the effect of a terminal escape sequence. Line breaks and tabs become
// \n, \r, \t; other C0 controls and DEL become \xNN; the C1 controls U+0080..U+009F
// become \u0080..\u009f; every byte that is not part of valid UTF-8 becomes \xNN, so a
// stray 0x9b cannot act as a C1 control on a terminal that does not decode UTF-8.
// Characters that change how the text around them is shown (bidirectional overrides and
// isolates, zero-width characters, line separators: see utf8::ChangesDisplay) become
// \uXXXX (\UXXXXXXXX beyond the first plane), so that the line reads the same in every
// viewer. A backslash itself is kept as it is.
void AppendEscaped(std::string& line, std::string_view message) {
  for (std::size_t at = 0; at < message.size();) {
    const auto byte = static_cast<unsigned char>(message[at]);
    if (byte < 0x80) {
      if (byte == '\n') {
        line += "\\n";
      } else if (byte == '\r') {
        line += "\\r";
      } else if (byte == '\t') {
        line += "\\t";
      } else if (byte < 0x20 || byte == 0x7F) {
        AppendHexEscape(line, "\\x", byte, 2);
      } else {
        line.push_back(static_cast<char>(byte));
      }
      ++at;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = textform::utf8::Decode(message, at, cp);
    if (length == 0) {
      AppendHexEscape(line, "\\x", byte, 2);
      ++at;
    } else if (cp <= 0x9F || textform::utf8::ChangesDisplay(cp)) {
      if (cp <= 0xFFFF) {
        AppendHexEscape(line, "\\u", static_cast<unsigned>(cp), 4);
      } else {
        AppendHexEscape(line, "\\U", static_cast<unsigned>(cp), 8);
      }
      at += length;
    } else {
      line.append(message.substr(at, length));
      at += length;
    }
  }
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
  const bool ends_in_newline = !message.empty() && message.back() == '\n';
  if (ends_in_newline) message.remove_suffix(1);
  AppendEscaped(line, message);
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
