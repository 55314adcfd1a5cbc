// What follows the launch checks: the long-lived components, the main loop, the shutdown.
#pragma once

#include <string>

namespace kartozweb::app {

// Runs the program for an accepted page-channel address; returns the exit status.
int startComponents(const std::string& page_channel_address, const std::string& unique_id);

}  // namespace kartozweb::app
