#include "cmd/kartozweb-doctor/last_launch.hpp"

namespace kartozweb::doctor {
namespace {

// "2024/05/01 10:20:30.123456 Started (pid = 42): [/usr/bin/kartozweb kartoz:wss://…]":
// the program's path, then its arguments, each without blanks (a URI has none).
std::optional<LoggedLaunch> FromLine(std::string_view line, std::string_view scheme_prefix) {
  constexpr std::string_view kStarted = "Started (pid = ";
  const std::size_t started = line.find(kStarted);
  if (started == std::string_view::npos) return std::nullopt;
  const std::size_t open = line.find("): [", started);
  if (open == std::string_view::npos || !line.ends_with(']')) return std::nullopt;
  std::string_view args = line.substr(open + 4, line.size() - open - 5);
  const std::size_t blank = args.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;  // run without an argument
  args.remove_prefix(blank + 1);
  const std::string_view uri = args.substr(0, args.find(' '));
  if (!uri.starts_with(scheme_prefix)) return std::nullopt;
  std::string_view when = line.substr(0, started);
  while (when.ends_with(' ')) when.remove_suffix(1);
  return LoggedLaunch{std::string(uri), std::string(when)};
}

}  // namespace

std::optional<LoggedLaunch> LastLaunch(std::string_view log_text, std::string_view scheme_prefix) {
  // From the end: the newest run is the one the user asks about.
  while (!log_text.empty()) {
    while (log_text.ends_with('\n')) log_text.remove_suffix(1);
    const std::size_t start = log_text.rfind('\n');
    const std::string_view line =
        start == std::string_view::npos ? log_text : log_text.substr(start + 1);
    if (auto launch = FromLine(line, scheme_prefix)) return launch;
    log_text = start == std::string_view::npos ? std::string_view() : log_text.substr(0, start);
  }
  return std::nullopt;
}

}  // namespace kartozweb::doctor
