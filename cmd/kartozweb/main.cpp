// The program's entry: logging, identity and configuration first, then the program locks
// itself in, then the launch checks, then the components. A refused launch ends at once
// with status 1.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/kartozweb/banner.hpp"
#include "cmd/kartozweb/config.hpp"
#include "cmd/kartozweb/confinement.hpp"
#include "cmd/kartozweb/fatal.hpp"
#include "cmd/kartozweb/launch.hpp"
#include "cmd/kartozweb/log_setup.hpp"
#include "cmd/kartozweb/notices.hpp"
#include "cmd/kartozweb/startup.hpp"
#include "cmd/kartozweb/state.hpp"
#include "cmd/kartozweb/usage.hpp"
#include "logging/logger.hpp"

namespace app = kartozweb::app;
namespace logging = kartozweb::logging;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Answered before anything is created or logged.
  if (auto text = app::InformationRequested(args)) {
    const bool written = std::fputs(text->c_str(), stdout) != EOF;
    return written && std::fflush(stdout) == 0 ? 0 : 1;
  }

  app::setUpLogging();
  logging::Log("-----");
  logging::Log(app::StartedLine(static_cast<long>(::getpid()), args));
  const std::string unique_id = app::readState();
  bool config_unusable = false;
  const app::Config cfg = app::readConfig(&config_unusable);
  logging::Log(app::SupportLine(unique_id));
  // Before the launch URI, hostile input, is parsed, and before any other thread exists.
  app::LockIn(cfg);

  auto address = app::CheckLaunch(args, cfg);
  if (!address) {
    app::Tell(cfg.notify_failures,
              app::FailureNotice(config_unusable ? app::Failure::ConfigUnreadable
                                                 : app::Failure::LaunchRefused));
    app::FatalStartup(address.error());
  }

  const int status = app::StartComponents(*address, unique_id, cfg);
  app::CloseLogFile();
  return status;
}
