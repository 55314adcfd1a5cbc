#include "cmd/kartozweb/startup.hpp"

#include <unistd.h>

#include "cmd/kartozweb/instance.hpp"
#include "cmd/kartozweb/notices.hpp"
#include "logging/logger.hpp"

namespace kartozweb::app {

int StartComponents(const std::string& page_channel_address, const std::string& unique_id,
                    const Config& cfg) {
  std::error_code monitor_error;
  {
    Instance instance(page_channel_address, unique_id, cfg);
    monitor_error = instance.Run();
    logging::Log("Quitting (pid = ", static_cast<long>(::getpid()), ")\n");
  }  // the components end here, the session client first
  // The page saw the channel close, but not why.
  if (monitor_error) Tell(cfg.notify_failures, FailureNotice(Failure::ServiceGone));
  return 0;
}

}  // namespace kartozweb::app
