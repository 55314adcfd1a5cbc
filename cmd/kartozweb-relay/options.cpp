/*
 * Turns the relay's argument list into an Options value and supplies the help text. ParseOptions
 * goes through the arguments once, left to right, and returns at the first one it cannot use, so a
 * later --help does not rescue an earlier mistake. The switches are only recorded here; acting on
 * them is the caller's part.
 */
#include "cmd/kartozweb-relay/options.hpp"

namespace kartozweb::relay_cmd {

Expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--check-config") {
      options.check_config = true;
    } else if (arg == "--config") {
      if (i + 1 == args.size()) return Fail(std::string("--config needs a file name"));
      // The increment consumes the file name, so the loop does not take it for an option. A
      // repeated --config replaces the earlier value.
      options.config = args[++i];
    } else if (arg.starts_with("--config=")) {
      // 9 is the length of "--config=", so "--config=a.json" leaves "a.json".
      options.config = arg.substr(9);
    } else {
      return Fail("unknown argument: " + arg);
    }
  }
  // The default is not empty, so only an explicitly empty name ends here, even beside --help.
  if (options.config.empty()) return Fail(std::string("--config needs a file name"));
  return options;
}

std::string Usage() {
  return std::string(
             "Usage: kartozweb-relay [--config FILE] [--check-config]\n"
             "       kartozweb-relay --help | --version\n"
             "\n"
             "Pairs a web page with the kartozweb helper it launched: the page opens\n"
             "wss://RELAY/c/ID/page with a channel token, the helper wss://RELAY/c/ID/helper.\n"
             "\n"
             "  --config FILE    configuration file (default ") +
         kDefaultConfig +
         ")\n"
         "  --check-config   read the configuration, secrets, certificate and key; report and "
         "exit\n"
         "  --help           show this text\n"
         "  --version        show the version\n"
         "\n"
         "Signals: SIGTERM/SIGINT close every socket (1001) and exit; SIGHUP reloads the\n"
         "certificate, key and secrets file. See docs/relay.md.\n";
}

}  // namespace kartozweb::relay_cmd
