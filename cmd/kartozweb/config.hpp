// The optional configuration file config.json: which launch URIs the program accepts.
//
// Everything here runs on the main thread during start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"

namespace kartozweb::app {

struct config {
  std::string SchemePrefix;
  std::vector<std::string> AllowedSchemes;
  std::vector<std::string> AllowedHostDomains;
  // Desktop notifications: for failures the page cannot learn about, and for each SAM
  // session that uses the card.
  bool NotifyFailures = true;
  bool NotifySessions = true;

  // Byte-for-byte membership; the caller lower-cases the scheme.
  bool isAllowedScheme(std::string_view scheme) const;
  // `host` may carry ":port", which plays no part. True when the host equals an entry or
  // lies below it (ends with "." + entry); case-sensitive.
  bool isAllowedHostDomain(std::string_view host) const;

  bool operator==(const config&) const = default;
};

// The built-in configuration; a file's values replace its fields one by one.
const config& defaultConfig();

// Decodes the first JSON value of `text` onto the defaults. Any error (end of input,
// malformed JSON, a value of the wrong type) gives the reason and no configuration.
Expected<config, std::string> decodeConfig(std::string_view text);

// config.json from the configuration directory, or the defaults. Logs why a file that
// exists was not used, and then sets *unusable_file; a missing file is silent.
config readConfig(bool* unusable_file = nullptr);

}  // namespace kartozweb::app
