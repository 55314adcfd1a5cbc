// What the user sees on the desktop. The page learns nothing of a failure that ends the
// program before its channel is open, an old page nothing of the card service gone, and
// no page can know which site launched the helper: these notices tell the user, each at
// most once per event, unless the configuration turns them off. A notice that cannot be
// shown leaves one log line and holds nothing up.
//
// Everything here runs on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "cmd/kartozweb/config.hpp"
#include "notify/desktop_notice.hpp"

namespace kartozweb::app {

// The failures that end the program.
enum class Failure {
  LaunchRefused,       // the launch URI did not pass the checks
  ConfigUnreadable,    // ... with a config file that could not be used
  ServiceUnreachable,  // no smart-card service at start-up
  RelayUnreachable,    // the relay could not be reached at start-up
  PageRequestExpired,  // the relay says the page stopped waiting for us
  ServiceGone,         // the smart-card service ended the run
};

// The notice for `failure`; `relay_address` only matters for RelayUnreachable.
notify::Notice FailureNotice(Failure failure, std::string_view relay_address = {});
// The notice at the start of a SAM session: the reader, the SAM server's host, the relay's.
notify::Notice SessionNotice(std::string_view reader_name, std::string_view endpoint,
                             std::string_view relay_address);

// Shows `notice` when `enabled`.
void Tell(bool enabled, const notify::Notice& notice);

}  // namespace kartozweb::app
