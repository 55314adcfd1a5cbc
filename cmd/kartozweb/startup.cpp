#include "cmd/kartozweb/startup.hpp"

#include <unistd.h>

#include "cardmonitor/monitor.hpp"
#include "cmd/kartozweb/fatal.hpp"
#include "cmd/kartozweb/loop.hpp"
#include "cmd/kartozweb/notices.hpp"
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

// The loop's view of the session client: the user learns of each session as it starts.
struct SessionPort {
  sdk::Client& client;
  const config& cfg;
  const std::string& relay_address;
  Expected<sdk::Result> DoSession(const std::string& reader_name, const std::string& endpoint) {
    tell(cfg.NotifySessions, sessionNotice(reader_name, endpoint, relay_address));
    return client.DoSession(reader_name, endpoint);
  }
};

}  // namespace

int startComponents(const std::string& page_channel_address, const std::string& unique_id, const config& cfg) {
  // Created in this order and destroyed in reverse; a failure here is fatal and leaves the
  // process exit to release whatever exists.
  auto monitor = cardmonitor::Monitor::New();
  if (!monitor) {
    tell(cfg.NotifyFailures, failureNotice(Failure::ServiceUnreachable));
    fatalStartup("Failed to create monitor: ", monitor.error());
  }
  auto page = proxy::Client::NewClient(page_channel_address, std::string(kVersion));
  if (!page) {
    tell(cfg.NotifyFailures, failureNotice(Failure::RelayUnreachable, page_channel_address));
    fatalStartup(kPageChannelFailed, page.error().text);
  }
  auto session = sdk::Client::NewClient(std::string(kVersion), unique_id);
  if (!session) fatalStartup("Failed to create sdk client: ", session.error());

  MonitorPort port{**monitor, (*monitor)->Errors(), (*monitor)->Events()};
  SessionPort session_port{**session, cfg, page_channel_address};
  const std::error_code monitor_error = loop(port, **page, session_port, cfg);

  logging::Log("Quitting (pid = ", static_cast<long>(::getpid()), ")\n");
  (*session)->Destroy();
  (*page)->Destroy();
  (*monitor)->Destroy();
  // The page saw the channel close, but not why.
  if (monitor_error) tell(cfg.NotifyFailures, failureNotice(Failure::ServiceGone));
  return 0;
}

}  // namespace kartozweb::app
