// The optional configuration file config.json: which launch URIs the program accepts.
//
// Everything here runs on the main thread during start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"

namespace kartozweb::app {

struct Config {
  // Each field is read from the file's key of the same name in UpperCamel ("SchemePrefix", …).
  std::string scheme_prefix;
  std::vector<std::string> allowed_schemes;
  std::vector<std::string> allowed_host_domains;
  // Desktop notifications: for failures the page cannot learn about, and for each SAM
  // session that uses the card.
  bool notify_failures = true;
  bool notify_sessions = true;
  // The program locks itself in after start-up (see sandbox/); off only for troubleshooting.
  bool sandbox = true;

  // Byte-for-byte membership; the caller lower-cases the scheme.
  bool isAllowedScheme(std::string_view scheme) const;
  // `host` may carry ":port", which plays no part. True when the host equals an entry or
  // lies below it (ends with "." + entry); case-sensitive.
  bool isAllowedHostDomain(std::string_view host) const;

  bool operator==(const Config&) const = default;
};

// The built-in configuration; a file's values replace its fields one by one.
const Config& DefaultConfig();

// Decodes the first JSON value of `text` onto the defaults. Any error (end of input,
// malformed JSON, a value of the wrong type) gives the reason and no configuration.
Expected<Config, std::string> DecodeConfig(std::string_view text);

// config.json from the configuration directory, or the defaults. Logs why a file that
// exists was not used, and then sets *unusable_file; a missing file is silent.
Config readConfig(bool* unusable_file = nullptr);

}  // namespace kartozweb::app
