/*
 * Reports where the configuration file is, whether it could be used and which values apply, and
 * returns those values for the sections that take a configuration. The defaults are filled in
 * first and only a file that was read and decoded replaces them, so the values shown and the
 * values returned are the same ones on every path.
 */
#include "cmd/kartozweb-doctor/sections.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cmd/kartozweb/dirs.hpp"

namespace kartozweb::doctor {
namespace {

std::string ListText(const std::vector<std::string>& items) {
  if (items.empty()) return "(none: every launch is refused)";
  std::string out;
  // The separator depends on whether anything was written yet: for wss and ws, the first pass
  // gives "wss" in quotes and the second adds a comma, a blank and "ws" in quotes.
  for (const std::string& item : items) out += (out.empty() ? "\"" : ", \"") + item + "\"";
  return out;
}

void ShowValues(Report& report, const app::Config& cfg) {
  report.Line("scheme prefix", "\"" + cfg.scheme_prefix + "\"");
  report.Line("allowed schemes", ListText(cfg.allowed_schemes));
  report.Line("allowed host domains", ListText(cfg.allowed_host_domains));
  report.Line("desktop notices of failures", cfg.notify_failures ? "on" : "off (NotifyFailures)");
  report.Line("desktop notices of sessions", cfg.notify_sessions ? "on" : "off (NotifySessions)");
}

}  // namespace

app::Config ReportConfiguration(Report& report, const Locations& where) {
  report.Section("Configuration");
  const std::string path = app::JoinPath({where.config_dir, "config.json"});
  report.Line("file", path);
  // The freedesktop name is XDG_CONFIG_HOME; a file put there by habit is never read.
  if (const char* home = std::getenv("XDG_CONFIG_HOME"); home && *home) {
    const std::string ignored = app::JoinPath({home, "kartozweb", "config.json"});
    // Both variables may lead to the same file, and then it is read after all, so the hint needs
    // two different paths.
    if (ignored != path && Exists(ignored)) {
      report.Note("hint: " + ignored +
                  " is not read: the program takes its directory from XDG_CONFIG_DIR " +
                  "(else ~/.config), not from XDG_CONFIG_HOME; move the file to " + path);
    }
  }
  app::Config in_effect = app::DefaultConfig();
  if (!Exists(path)) {
    report.Line("status", "absent; the built-in defaults are in effect");
  } else if (auto text = ReadReadOnly(path); !text) {
    // What opens but is no regular file, or is too big, the program logs; anything that
    // cannot be opened at all it skips silently, which is worth telling the user.
    if (!IsRegularFile(path) || ::access(path.c_str(), R_OK) == 0) {
      // Reached by a directory or a device at the path, and by a regular file that may be read but
      // still failed, such as one that is too big.
      report.Fail("configuration", "Failed to read config file: " + text.error());
    } else {
      // Reached by a regular file without read permission, for example one with mode 0000.
      report.Fail("configuration", "cannot be opened (" + text.error() +
                                       "); the program ignores it and uses the built-in defaults");
    }
  } else if (auto decoded = app::DecodeConfig(*text); !decoded) {
    report.Fail("configuration",
                "rejected; the program logs: Failed to read config file: " + decoded.error());
    report.Note("the built-in defaults are in effect instead");
  } else {
    report.Line("status", "read");
    in_effect = *decoded;
  }
  ShowValues(report, in_effect);
  return in_effect;
}

}  // namespace kartozweb::doctor
