#include "cmd/kartozweb/startup.hpp"

#include <unistd.h>

#include "cardmonitor/monitor.hpp"
#include "cmd/kartozweb/loop.hpp"
#include "cmd/kartozweb/version.hpp"
#include "logging/logger.hpp"
#include "proxy/client.hpp"
#include "sdk/client.hpp"

namespace kartozweb::app {
namespace {

// The loop's view of the card monitor: its two queues and Start.
struct MonitorPort {
  cardmonitor::Monitor& monitor;
  handover::Queue<std::error_code>& Errors;
  handover::Queue<cardmonitor::Event>& Events;
  void Start() { monitor.Start(); }
};

}  // namespace

int startComponents(const std::string& page_channel_address, const std::string& unique_id, const config& cfg) {
  // Created in this order and destroyed in reverse; a failure here is fatal and leaves the
  // process exit to release whatever exists.
  auto monitor = cardmonitor::Monitor::New();
  if (!monitor) logging::Fatal("Failed to create monitor: ", monitor.error());
  auto page = proxy::Client::NewClient(page_channel_address, std::string(kVersion));
  if (!page) logging::Fatal("Failed to create proxy client: ", page.error().text);
  auto session = sdk::Client::NewClient(std::string(kVersion), unique_id);
  if (!session) logging::Fatal("Failed to create sdk client: ", session.error());

  MonitorPort port{**monitor, (*monitor)->Errors(), (*monitor)->Events()};
  loop(port, **page, **session, cfg);

  logging::Log("Quitting (pid = ", static_cast<long>(::getpid()), ")\n");
  (*session)->Destroy();
  (*page)->Destroy();
  (*monitor)->Destroy();
  return 0;
}

}  // namespace kartozweb::app
