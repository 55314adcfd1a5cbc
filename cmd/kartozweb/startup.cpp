#include "cmd/kartozweb/startup.hpp"

#include "logging/logger.hpp"

namespace kartozweb::app {

// Interim: this build has no page channel yet, so an accepted launch ends here, cleanly.
int startComponents(const std::string& /*page_channel_address*/, const std::string& /*unique_id*/) {
  logging::Log("main: page channel not available in this build; exiting");
  return 0;
}

}  // namespace kartozweb::app
