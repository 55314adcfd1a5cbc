/*
 * Builds the card monitor, the page client and the session client, then hands all three to the
 * loop. Each helper either returns a working component or ends the process, so the constructor
 * never sees a null pointer and Run can dereference without a check.
 */
#include "cmd/kartozweb/instance.hpp"

#include "cmd/kartozweb/fatal.hpp"
#include "cmd/kartozweb/loop.hpp"
#include "cmd/kartozweb/notices.hpp"
#include "cmd/kartozweb/startup.hpp"
#include "cmd/kartozweb/version.hpp"

namespace kartozweb::app {
namespace {

std::unique_ptr<cardmonitor::Monitor> NewMonitor(const Config& cfg) {
  auto monitor = cardmonitor::Monitor::New();
  if (!monitor) {
    // The notice must come first, since fatalStartup does not return.
    tell(cfg.notify_failures, failureNotice(Failure::ServiceUnreachable));
    fatalStartup("Failed to create monitor: ", monitor.error());
  }
  return std::move(*monitor);
}

std::unique_ptr<proxy::Client> NewPageClient(const std::string& address, const Config& cfg) {
  auto page = proxy::Client::NewClient(address, std::string(kVersion));
  if (!page) {
    tell(cfg.notify_failures, failureNotice(Failure::RelayUnreachable, address));
    fatalStartup(kPageChannelFailed, page.error().text);
  }
  return std::move(*page);
}

std::unique_ptr<sdk::Client> NewSessionClient(const std::string& unique_id) {
  auto session = sdk::Client::NewClient(std::string(kVersion), unique_id);
  if (!session) fatalStartup("Failed to create sdk client: ", session.error());
  return std::move(*session);
}

}  // namespace

// cfg is kept by reference, so the caller's Config must outlive this object. The members'
// declaration order, not this list, fixes the order of creation.
Instance::Instance(const std::string& page_channel_address, const std::string& unique_id, const Config& cfg)
    : cfg_(cfg),
      page_channel_address_(page_channel_address),
      monitor_(NewMonitor(cfg)),
      page_(NewPageClient(page_channel_address, cfg)),
      session_(NewSessionClient(unique_id)) {}

std::error_code Instance::Run() {
  // Capturing this is sound because loop returns only after its last use of the hook.
  return loop(*monitor_, *page_, *session_, cfg_, [this](const std::string& reader_name, const std::string& endpoint) {
    tell(cfg_.notify_sessions, sessionNotice(reader_name, endpoint, page_channel_address_));
  });
}

}  // namespace kartozweb::app
