// One desktop notification: org.freedesktop.Notifications.GetCapabilities, then Notify, on
// the user's session bus, bounded in time as a whole (connection, authentication, calls
// and answers), so that a missing, stuck or slow bus or notification daemon never holds
// the caller up for longer than the bound.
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
  std::string body;     // plain text; escaped for daemons that read markup (capability
                        // "body-markup", or no answer to GetCapabilities), as it is for others
};

// Sends `notice` and waits at most `bound` for the daemon's answer. Nothing when the daemon
// took it; otherwise which step failed and why, in words fit for the log.
std::optional<std::string> Show(const Notice& notice, std::chrono::milliseconds bound);

}  // namespace kartozweb::notify
