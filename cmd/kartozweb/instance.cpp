#include "cmd/kartozweb/instance.hpp"

#include <optional>

#include "cmd/kartozweb/fatal.hpp"
#include "cmd/kartozweb/loop.hpp"
#include "cmd/kartozweb/notices.hpp"
#include "cmd/kartozweb/startup.hpp"
#include "cmd/kartozweb/version.hpp"
#include "logging/logger.hpp"
#include "pcsc/errors.hpp"

namespace kartozweb::app {
namespace {

constexpr std::string_view kMonitorFailed = "Failed to create monitor: ";
constexpr std::string_view kSessionClientFailed = "Failed to create sdk client: ";

// A context that could not be established because no smart-card service answers: the one
// failure of a component that the page can be told about in words it knows.
bool ServiceMissing(const std::error_code& error) {
  return error == pcsc::Code::NoService || error == pcsc::Code::CommError;
}

[[noreturn]] void ServiceUnreachable(const Config& cfg, std::string_view what_failed,
                                     const std::error_code& error) {
  Tell(cfg.notify_failures, FailureNotice(Failure::ServiceUnreachable));
  FatalStartup(what_failed, error);
}

std::unique_ptr<proxy::Client> NewPageClient(
    const std::string& address, const Config& cfg,
    const std::optional<std::error_code>& monitor_failure) {
  auto page = proxy::Client::NewClient(address, std::string(kVersion));
  if (page) return std::move(*page);
  // Without a page to tell, the start-up ends as it always has: on the first failure.
  if (monitor_failure) ServiceUnreachable(cfg, kMonitorFailed, *monitor_failure);
  const bool expired = PageRequestExpired(page.error());
  Tell(cfg.notify_failures,
       FailureNotice(expired ? Failure::PageRequestExpired : Failure::RelayUnreachable, address));
  FatalStartup(kPageChannelFailed, PageChannelFailureText(page.error()));
}

// The page learns that there is no card service, in the state old pages know ("no reader")
// with the reason new ones read, and sees a normal end; then the start-up fails as it would
// have without a page.
[[noreturn]] void EndWithoutService(proxy::Client& page, const Config& cfg,
                                    std::string_view what_failed, const std::error_code& error) {
  (void)page.NotifyState(proxy::StateNotification{proxy::State::ReaderDisconnected,
                                                  proxy::Reason::ServiceUnavailable});
  if (auto failure = page.Close(1000))
    logging::Log("proxy: failed to close the page channel: ", failure->text);
  ServiceUnreachable(cfg, what_failed, error);
}

std::unique_ptr<sdk::Client> NewSessionClient(const std::string& unique_id, proxy::Client& page,
                                              const Config& cfg) {
  auto session = sdk::Client::NewClient(std::string(kVersion), unique_id);
  if (session) return std::move(*session);
  if (ServiceMissing(session.error()))
    EndWithoutService(page, cfg, kSessionClientFailed, session.error());
  FatalStartup(kSessionClientFailed, session.error());
}

}  // namespace

Instance::Instance(const std::string& page_channel_address, const std::string& unique_id,
                   const Config& cfg)
    : cfg_(cfg), page_channel_address_(page_channel_address) {
  auto monitor = cardmonitor::Monitor::New();
  std::optional<std::error_code> monitor_failure;
  if (!monitor) {
    if (!ServiceMissing(monitor.error())) ServiceUnreachable(cfg, kMonitorFailed, monitor.error());
    monitor_failure = monitor.error();
  }
  page_ = NewPageClient(page_channel_address, cfg, monitor_failure);
  if (monitor_failure) EndWithoutService(*page_, cfg, kMonitorFailed, *monitor_failure);
  monitor_ = std::move(*monitor);
  session_ = NewSessionClient(unique_id, *page_, cfg);
}

std::error_code Instance::Run() {
  return loop(*monitor_, *page_, *session_, cfg_,
              [this](const std::string& reader_name, const std::string& endpoint) {
                Tell(cfg_.notify_sessions,
                     SessionNotice(reader_name, endpoint, page_channel_address_));
              });
}

}  // namespace kartozweb::app
