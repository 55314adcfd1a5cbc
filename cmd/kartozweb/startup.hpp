// What follows the launch checks: the long-lived components, the main loop, the shutdown.
#pragma once

#include <string>

#include "cmd/kartozweb/config.hpp"

namespace kartozweb::app {

// Runs the program for an accepted page-channel address; returns the exit status. `cfg`
// is the configuration the launch was checked with: every SAM endpoint is checked with it.
int startComponents(const std::string& page_channel_address, const std::string& unique_id, const Config& cfg);

}  // namespace kartozweb::app
