#include "cmd/kartozweb/usage.hpp"

#include "cmd/kartozweb/version.hpp"

namespace kartozweb::app {

std::optional<std::string> InformationRequested(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return std::nullopt;
  const std::string version = "kartozweb " + std::string(kVersion) + "\n";
  if (argv[1] == "--version") return version;
  if (argv[1] != "--help") return std::nullopt;
  return version +
         "Lets a web page use the smart card in this computer's reader.\n"
         "\n"
         "Usage: kartozweb 'kartoz:wss://relay.example/channel'\n"
         "       kartozweb --version | --help\n"
         "\n"
         "The browser starts it for kartoz: links; the argument names the relay the page\n"
         "talks through, which must pass the allow-lists of the configuration.\n"
         "\n"
         "Configuration: $XDG_CONFIG_DIR/kartozweb/config.json\n"
         "               (without XDG_CONFIG_DIR: ~/.config/kartozweb/config.json)\n"
         "State and log: $XDG_DATA_DIR/kartozweb/state.json and log.txt\n"
         "               (without XDG_DATA_DIR: ~/.local/share/kartozweb/)\n"
         "\n"
         "When something does not work: kartozweb-doctor [launch URI]\n"
         "More: man kartozweb\n";
}

}  // namespace kartozweb::app
