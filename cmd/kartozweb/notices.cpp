#include "cmd/kartozweb/notices.hpp"

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdlib>

#include "cmd/kartozweb/startup.hpp"
#include "logging/logger.hpp"

namespace kartozweb::app {
namespace {

// Long enough for a daemon on a loaded desktop, short enough that an exit or a session is
// not noticeably late.
constexpr std::chrono::milliseconds kNoticeBound{1000};

// The host as the address checks saw it; the address itself when it does not parse.
std::string HostOf(std::string_view address) {
  auto url = boost::urls::parse_uri_reference(address);
  if (!url || url->encoded_host().empty()) return std::string(address);
  return std::string(url->encoded_host());
}

notify::Notice Stopped(std::string sentence) {
  return {"kartozweb stopped", std::move(sentence) + "; run kartozweb-doctor for details"};
}

}  // namespace

notify::Notice FailureNotice(Failure failure, std::string_view relay_address) {
  switch (failure) {
    case Failure::LaunchRefused:
      return Stopped("kartozweb refused the address it was started with");
    case Failure::ConfigUnreadable:
      return Stopped(
          "kartozweb could not read its configuration file and refused the address it was started "
          "with");
    case Failure::ServiceUnreachable:
      return Stopped("kartozweb could not reach the smart card service (pcscd)");
    case Failure::RelayUnreachable:
      return Stopped("kartozweb could not connect to the relay " + HostOf(relay_address));
    // The next step is the page's, not the diagnostics tool's.
    case Failure::PageRequestExpired:
      return {"kartozweb stopped", std::string(kPageRequestExpired)};
    case Failure::ServiceGone:
      return Stopped("the smart card service (pcscd) stopped while kartozweb was running");
  }
  logging::Log("unreachable");
  std::abort();
}

notify::Notice SessionNotice(std::string_view reader_name, std::string_view endpoint,
                             std::string_view relay_address) {
  const std::string reader =
      reader_name.empty() ? std::string("no reader") : std::string(reader_name);
  return {"Smart card in use", "kartozweb: the card in " + reader + " is being used by " +
                                   HostOf(endpoint) + ", requested through " +
                                   HostOf(relay_address)};
}

void Tell(bool enabled, const notify::Notice& notice) {
  if (!enabled) return;
  if (auto failure = notify::Show(notice, kNoticeBound)) {
    logging::Log("Desktop notification not shown: ", *failure);
  }
}

}  // namespace kartozweb::app
