// The relay's entry: command line, configuration, the listening socket, then the relay
// locks itself in and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cmd/kartozweb-relay/options.hpp"
#include "logging/logger.hpp"
#include "relay/config.hpp"
#include "relay/server.hpp"
#include "sandbox/preload.hpp"
#include "sandbox/sandbox.hpp"

namespace logging = kartozweb::logging;
namespace relay = kartozweb::relay;
namespace relay_cmd = kartozweb::relay_cmd;
namespace sandbox = kartozweb::sandbox;

namespace {

// Standard output and error through stdio, not iostreams: the standard streams' set-up
// would run at every start of the relay, for these few lines. A text that could not be
// written whole (a closed or full output) makes the status 1.
bool Print(std::FILE* stream, const std::string& text) {
  return std::fputs(text.c_str(), stream) != EOF && std::fflush(stream) == 0;
}

// Everything the relay opens from here on is a file it reloads on SIGHUP: the secrets, the
// certificate and the key. Whether systemd runs it or not.
void LockIn(const std::string& config_path, const relay::Config& config) {
  std::vector<std::string> files{config.token_secrets_file};
  if (config.tls) {
    files.push_back(config.tls->certificate_file);
    files.push_back(config.tls->key_file);
  }
  sandbox::PreloadLazyLoads();
  const sandbox::Outcome outcome = sandbox::ConfineRelay(config_path, files);
  logging::Log("relay: ", sandbox::InForceLine(outcome));
  if (auto missing = sandbox::MissingLine(outcome); !missing.empty())
    logging::Log("relay: ", missing);
}

int Run(int argc, char** argv) {
  auto options = relay_cmd::ParseOptions(std::vector<std::string>(argv, argv + argc));
  if (!options) {
    (void)Print(stderr, "kartozweb-relay: " + options.error() + "\n\n" + relay_cmd::Usage());
    return 2;
  }
  if (options->help) {
    return Print(stdout, relay_cmd::Usage()) ? 0 : 1;
  }
  if (options->version) {
    return Print(stdout, std::string("kartozweb-relay ") + KARTOZWEB_RELAY_VERSION + "\n") ? 0 : 1;
  }
  // A peer that goes away while its message is written must not end the relay.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    (void)Print(stderr, "kartozweb-relay: cannot ignore SIGPIPE\n");
    return 1;
  }
  logging::SetMicroseconds(true);

  auto config = relay::ReadConfigFile(options->config);
  if (!config) {
    logging::Log("relay: configuration refused: ", config.error());
    return 1;
  }
  if (options->check_config) {
    auto files = relay::CheckFiles(*config);
    if (!files) {
      (void)Print(stdout, "configuration refused: " + files.error() + "\n");
      return 1;
    }
    const std::string ok = "configuration ok: " + std::to_string(files->size()) + " secret(s)" +
                           (config->tls ? ", certificate and key" : ", plain ws") + "\n";
    return Print(stdout, ok) ? 0 : 1;
  }
  const relay::Config kept = *config;
  auto server = relay::Server::Create(std::move(*config));
  if (!server) {
    logging::Log("relay: cannot start: ", server.error());
    return 1;
  }
  LockIn(options->config, kept);
  (*server)->Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Errors are values everywhere in the relay; what still throws (memory exhausted, a
  // library's own exception) ends it with a line that says so, not with an abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    logging::Log("relay: stopped by an unexpected failure: ", e.what());
  } catch (...) {
    logging::Log("relay: stopped by an unexpected failure");
  }
  return 1;
}
