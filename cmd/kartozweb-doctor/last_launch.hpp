// The launch URI of the program's last run, from its log: what the doctor checks when the
// user runs it without one, as the desktop notice tells them to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kartozweb::doctor {

struct LoggedLaunch {
  std::string uri;   // as the log wrote it
  std::string when;  // the line's date and time: "2024/05/01 10:20:30.123456"
};

// The launch URI of the last "Started" line in `log_text` whose argument begins with
// `scheme_prefix`; nullopt when no run with an argument is logged.
std::optional<LoggedLaunch> LastLaunch(std::string_view log_text, std::string_view scheme_prefix);

}  // namespace kartozweb::doctor
