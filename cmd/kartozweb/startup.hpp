// What follows the launch checks: the long-lived components, the main loop, the shutdown.
#pragma once

#include <string>
#include <string_view>

#include "cmd/kartozweb/config.hpp"

namespace kartozweb::app {

// The start of the fatal line when the page channel cannot be opened; the rest is the
// connection's failure text. The diagnostics tool quotes the same line.
inline constexpr std::string_view kPageChannelFailed = "Failed to create proxy client: ";

// Runs the program for an accepted page-channel address; returns the exit status. `cfg`
// is the configuration the launch was checked with: every SAM endpoint is checked with it.
int startComponents(const std::string& page_channel_address, const std::string& unique_id, const Config& cfg);

}  // namespace kartozweb::app
