/*
 * Builds the configuration from built-in defaults overlaid by a JSON file, and answers which
 * schemes and hosts it allows. readConfig locates and reads the file; DecodeConfig copies the
 * defaults and passes each member it knows to a helper that overwrites one field. The helpers
 * return an empty string for success, so the error text doubles as the status. A failure at any
 * step makes readConfig return the plain defaults, never a half-applied file.
 */
#include "cmd/kartozweb/config.hpp"

#include <fcntl.h>

#include "cmd/kartozweb/dirs.hpp"
#include "cmd/kartozweb/file_io.hpp"
#include "cmd/kartozweb/sys_error.hpp"
#include "files/regular_file.hpp"
#include "json/json.hpp"
#include "logging/logger.hpp"

#ifndef KARTOZWEB_DEFAULT_HOST_DOMAIN
#error "KARTOZWEB_DEFAULT_HOST_DOMAIN must be defined by the build"
#endif

namespace kartozweb::app {
namespace {

// A list replaces the field wholly; null empties it.
std::string DecodeList(std::string_view text, std::vector<std::string>& out) {
  if (text == "null") {
    // An emptied list allows nothing, since the membership tests then find no entry; it does not
    // bring the defaults back.
    out.clear();
    return {};
  }
  if (!text.starts_with('[')) {
    // The excerpt stops at 40 bytes, so a huge value cannot swell the error text.
    return "cannot read " + std::string(text.substr(0, 40)) + " as a list of strings";
  }
  // Collected apart from out, so a bad element late in the list leaves the field untouched.
  std::vector<std::string> list;
  for (std::string_view element : json::ArrayElements(text)) {
    auto value = json::ReadString(element);
    if (!value) return value.error();
    if (!value->has_value()) return "cannot read null as string";
    list.push_back(std::move(**value));
  }
  out = std::move(list);
  return {};
}

// Null leaves the text as it was.
std::string DecodeText(std::string_view text, std::string& out) {
  auto value = json::ReadString(text);
  if (!value) return value.error();
  // Two layers: the outer result holds a decoding error, the inner optional is empty for null.
  if (value->has_value()) out = std::move(**value);
  return {};
}

// Null leaves the setting as it was.
std::string DecodeSwitch(std::string_view text, bool& out) {
  auto value = json::ReadBool(text);
  if (!value) return value.error();
  if (value->has_value()) out = **value;
  return {};
}

}  // namespace

bool Config::isAllowedScheme(std::string_view scheme) const {
  for (const std::string& allowed : allowed_schemes) {
    if (scheme == allowed) return true;
  }
  return false;
}

bool Config::isAllowedHostDomain(std::string_view host) const {
  // Without a colon, find gives npos and substr keeps the whole host.
  host = host.substr(0, host.find(':'));
  for (const std::string& domain : allowed_host_domains) {
    if (host == domain) return true;
    // The dot test keeps the match on a label boundary. With the entry "example.org" (11
    // characters), "a.example.org" has 13, and index 13 - 11 - 1 = 1 is the dot, so it passes;
    // "badexample.org" has a "d" at index 2 and does not. The size test comes first so that the
    // index cannot wrap below zero.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

const Config& DefaultConfig() {
  // Built once, on first use. The three switches are not listed and so take their member
  // initialisers, all true.
  static const Config defaults{"kartoz:", {"wss"}, {KARTOZWEB_DEFAULT_HOST_DOMAIN}};
  return defaults;
}

Expected<Config, std::string> DecodeConfig(std::string_view text) {
  auto parsed = json::ParseFirst(text);
  if (!parsed) return Fail(std::move(parsed).error());
  // A copy, so fields the file does not mention keep their defaults and the shared object stays
  // unchanged.
  Config decoded = DefaultConfig();
  if (parsed->value.is_null()) return decoded;
  if (!parsed->value.is_object()) {
    return Fail("cannot read " +
                std::string(parsed->value.is_array()    ? "an array"
                            : parsed->value.is_string() ? "a string"
                            : parsed->value.is_bool()   ? "a boolean"
                                                        : "a number") +
                " as the configuration object");
  }
  // Members are applied in file order, so the last of duplicate keys wins, and a wrong
  // type anywhere spoils the whole file.
  for (const json::Member& member : json::ObjectMembers(parsed->text)) {
    std::string error;
    if (json::KeyNames(member.key, "SchemePrefix")) {
      error = DecodeText(member.text, decoded.scheme_prefix);
    } else if (json::KeyNames(member.key, "AllowedSchemes")) {
      error = DecodeList(member.text, decoded.allowed_schemes);
    } else if (json::KeyNames(member.key, "AllowedHostDomains")) {
      error = DecodeList(member.text, decoded.allowed_host_domains);
    } else if (json::KeyNames(member.key, "NotifyFailures")) {
      error = DecodeSwitch(member.text, decoded.notify_failures);
    } else if (json::KeyNames(member.key, "NotifySessions")) {
      error = DecodeSwitch(member.text, decoded.notify_sessions);
    } else if (json::KeyNames(member.key, "Sandbox")) {
      error = DecodeSwitch(member.text, decoded.sandbox);
    }
    // A key that matches no branch leaves error empty and is skipped, so unknown settings do no
    // harm to the rest.
    if (!error.empty()) return Fail("field " + member.key + ": " + error);
  }
  return decoded;
}

Config readConfig(bool* unusable_file) {
  auto unusable = [&] {
    // The flag is only ever raised here, so the caller must set it to false beforehand; a null
    // pointer means the caller does not want it.
    if (unusable_file) *unusable_file = true;
    return DefaultConfig();
  };
  auto dir = getConfigDir();
  if (!dir) {
    logging::Log("Failed to get config dir: ", dir.error());
    // No file has been found unusable at this point, so the flag is left alone.
    return DefaultConfig();
  }
  const std::string path = JoinPath({*dir, "config.json"});
  // Followed if it is a symbolic link: people keep their dotfiles that way.
  auto file = files::OpenRegular(path, O_RDONLY);
  if (!file) {
    // What opens but is no regular file (a directory, a FIFO, a device) cannot be read;
    // what does not open at all is no configuration.
    if (file.error() == files::Error::NotRegular) {
      logging::Log("Failed to read config file: ", SysError("open", path, file.error()));
      return unusable();
    }
    return DefaultConfig();
  }
  auto text = ReadAll(file->get(), path);
  if (!text) {
    logging::Log("Failed to read config file: ", text.error());
    return unusable();
  }
  auto decoded = DecodeConfig(*text);
  if (!decoded) {
    logging::Log("Failed to read config file: ", decoded.error());
    return unusable();
  }
  return std::move(decoded).value();
}

}  // namespace kartozweb::app
