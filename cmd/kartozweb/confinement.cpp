#include "cmd/kartozweb/confinement.hpp"

#include <cstdlib>

#include "cmd/kartozweb/dirs.hpp"
#include "cmd/kartozweb/log_setup.hpp"
#include "logging/logger.hpp"
#include "notify/sd_bus_library.hpp"
#include "sandbox/preload.hpp"
#include "sandbox/sandbox.hpp"

namespace kartozweb::app {
namespace {

bool LibrarySearchNamed() {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  return path != nullptr && *path != '\0';
}

}  // namespace

void LockIn(const Config& cfg) {
  if (!cfg.sandbox) {
    logging::Log("Sandbox off: the configuration turns it off (Sandbox)");
    return;
  }
  sandbox::PreloadLazyLoads();
  // A notice after a failure or at a session start needs libsystemd, and the first one
  // loads it. Confined, the loader reads only the system's directories, which is where its
  // own search looks; but a library that LD_LIBRARY_PATH names elsewhere would be passed
  // over in silence for the system's, so with that set it is loaded now (about 3 ms, and
  // 1.1 MB resident with the libraries it pulls in, for a run that may show no notice).
  if (LibrarySearchNamed()) (void)notify::SdBusLibrary::System();

  auto config_dir = getConfigDir();
  auto data_dir = getDataDir();
  // A rotation during start-up has the log writer run a clean-up thread: closing the writer
  // joins it, so only this thread is left to be confined.
  const bool log_file = LogFileInUse();
  if (log_file) CloseLogFile();
  const sandbox::Outcome outcome = sandbox::ConfineHelper(config_dir ? *config_dir : std::string(),
                                                          data_dir ? *data_dir : std::string());
  if (log_file) ReopenLogFile();
  logging::Log(sandbox::InForceLine(outcome));
  if (auto missing = sandbox::MissingLine(outcome); !missing.empty()) logging::Log(missing);
}

}  // namespace kartozweb::app
