// The relay's command line.
#pragma once

#include <string>
#include <vector>

#include "errors/expected.hpp"

namespace kartozweb::relay_cmd {

inline constexpr const char* kDefaultConfig = "/etc/kartozweb-relay/config.json";

struct Options {
  std::string config = kDefaultConfig;
  bool check_config = false;
  bool help = false;
  bool version = false;
};

// args[0] is the program name. The error text names the argument that is wrong.
Expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

}  // namespace kartozweb::relay_cmd
