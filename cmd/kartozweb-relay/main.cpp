// The relay's entry: command line, configuration, then the server until SIGTERM.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/kartozweb-relay/options.hpp"
#include "logging/logger.hpp"
#include "relay/config.hpp"
#include "relay/server.hpp"

namespace logging = kartozweb::logging;
namespace relay = kartozweb::relay;
namespace relay_cmd = kartozweb::relay_cmd;

int main(int argc, char** argv) {
  auto options = relay_cmd::ParseOptions(std::vector<std::string>(argv, argv + argc));
  if (!options) {
    std::cerr << "kartozweb-relay: " << options.error() << "\n\n" << relay_cmd::Usage();
    return 2;
  }
  if (options->help) {
    std::cout << relay_cmd::Usage();
    return 0;
  }
  if (options->version) {
    std::cout << "kartozweb-relay " << KARTOZWEB_RELAY_VERSION << "\n";
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  logging::SetMicroseconds(true);

  auto config = relay::ReadConfigFile(options->config);
  if (!config) {
    logging::Log("relay: configuration refused: ", config.error());
    return 1;
  }
  if (options->check_config) {
    auto files = relay::CheckFiles(*config);
    if (!files) {
      std::cout << "configuration refused: " << files.error() << "\n";
      return 1;
    }
    std::cout << "configuration ok: " << files->size() << " secret(s)"
              << (config->tls ? ", certificate and key" : ", plain ws") << "\n";
    return 0;
  }
  auto server = relay::Server::Create(std::move(*config));
  if (!server) {
    logging::Log("relay: cannot start: ", server.error());
    return 1;
  }
  (*server)->Run();
  return 0;
}
