// One desktop notification: a single org.freedesktop.Notifications.Notify call on the
// user's session bus, bounded in time as a whole (connection, authentication, call and
// answer), so that a missing, stuck or slow bus or notification daemon never holds the
// caller up for longer than the bound.
//
// Threads: Show opens a bus connection of its own and closes it before returning; any
// thread may call it.
#pragma once

#include <chrono>
#include <string>

#include <optional>

namespace kartozweb::notify {

struct Notice {
  std::string summary;  // plain text
  std::string body;     // plain text; escaped for daemons that read markup
};

// Sends `notice` and waits at most `bound` for the daemon's answer. Nothing when the daemon
// took it; otherwise which step failed and why, in words fit for the log.
std::optional<std::string> Show(const Notice& notice, std::chrono::milliseconds bound);

}  // namespace kartozweb::notify
