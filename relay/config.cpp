/*
 * Turns the text of the configuration file into a checked Config, or into one line of error that
 * names the key path. The text is parsed, searched for repeated keys while still raw, then walked
 * key by key; the decoding functions share one Decoder, write into the Config and return false at
 * the first failed check. An absent optional key leaves the default that Config starts with, while
 * token_secrets_file and allowed_origins must be present. After a failure the partly filled Config
 * is dropped, so no caller sees it.
 */
#include "relay/config.hpp"

#include <fcntl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include <functional>
#include <map>
#include <utility>

#include "files/regular_file.hpp"
#include "json/json.hpp"
#include "textform/ascii.hpp"

namespace kartozweb::relay {
namespace {

namespace bj = boost::json;

// Far beyond any real configuration (a few hundred origins and endpoints).
constexpr std::size_t kMaxConfigSize = std::size_t{1024} * 1024;

// One decoding pass; the first error wins and names its key path.
class Decoder {
 public:
  // Empty until a check fails. DecodeConfig moves it into its result, so a decoding function that
  // returns false must have set it through Fail.
  std::string error;

  // False on every call, so that a check can record its error and leave in one expression.
  bool Fail(std::string_view key, std::string_view what) {
    if (error.empty()) error = std::string(key) + ": " + std::string(what);
    return false;
  }

  // Every key of `object` must be one of `known`.
  bool OnlyKnown(const bj::object& object, std::string_view where,
                 std::initializer_list<std::string_view> known) {
    // The prefix in where carries its own dot and is empty at the top level: a key "prot" inside
    // listen comes out as "listen.prot: unknown key".
    for (const auto& member : object) {
      bool found = false;
      for (std::string_view k : known) found |= member.key() == k;
      if (!found) return Fail(std::string(where) + std::string(member.key()), "unknown key");
    }
    return true;
  }

  // Both bounds are allowed values, and high must not be negative. A number stored as a double,
  // such as 30.5, is refused with the same text as a string. When this returns false, out may
  // already hold the rejected number: for port 70000 it is 70000.
  bool Integer(const bj::value& value, std::string_view key, std::int64_t low, std::int64_t high,
               std::int64_t& out) {
    std::string range =
        "must be an integer from " + std::to_string(low) + " to " + std::to_string(high);
    if (value.is_int64()) {
      out = value.get_int64();
    } else if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(high)) {
      // Boost.JSON uses uint64 for integers too large for int64; the test against high keeps this
      // cast from changing the value.
      out = static_cast<std::int64_t>(value.get_uint64());
    } else {
      return Fail(key, range);
    }
    return (out >= low && out <= high) || Fail(key, range);
  }

  bool String(const bj::value& value, std::string_view key, std::string& out) {
    if (!value.is_string() || value.get_string().empty())
      return Fail(key, "must be a non-empty string");
    out = std::string(value.get_string());
    return true;
  }

  // An array of strings, each accepted by `check` (which returns why not, or nullopt).
  bool Strings(const bj::value& value, std::string_view key, std::vector<std::string>& out,
               const std::function<std::optional<std::string>(std::string_view)>& check) {
    if (!value.is_array()) return Fail(key, "must be an array of strings");
    // An empty array passes: allowed_origins given as [] leaves an empty list, where a missing key
    // is an error.
    for (const bj::value& item : value.get_array()) {
      if (!item.is_string()) return Fail(key, "must be an array of strings");
      std::string_view text = item.get_string();
      if (auto why = check(text)) return Fail(key, "\"" + std::string(text) + "\": " + *why);
      out.emplace_back(text);
    }
    return true;
  }
};

// The caller passes out holding the defaults, and only the keys given replace them: {"port": 9000}
// under metrics_listen keeps 127.0.0.1. The path in key is what the error paths are built from.
bool DecodeAddress(Decoder& d, const bj::value& value, const std::string& key, ListenAddress& out) {
  if (!value.is_object()) return d.Fail(key, "must be an object");
  const bj::object& listen = value.get_object();
  if (!d.OnlyKnown(listen, key + ".", {"address", "port"})) return false;
  if (const bj::value* address = listen.if_contains("address")) {
    if (!d.String(*address, key + ".address", out.address)) return false;
    boost::system::error_code ec;
    // Only a test: the parsed address is thrown away and the text stays as written. A host name
    // such as localhost fails here, because nothing is resolved.
    boost::asio::ip::make_address(out.address, ec);
    if (ec) return d.Fail(key + ".address", "not an IP address");
  }
  if (const bj::value* port = listen.if_contains("port")) {
    std::int64_t number = 0;
    // The range makes the cast to 16 bits lossless; 0 is accepted.
    if (!d.Integer(*port, key + ".port", 0, 65535, number)) return false;
    out.port = static_cast<std::uint16_t>(number);
  }
  return true;
}

bool DecodeListen(Decoder& d, const bj::value& value, Config& config) {
  // Config keeps this address in two fields, so they are gathered with their defaults for
  // DecodeAddress and put back once it succeeds.
  ListenAddress listen{config.listen_address, config.listen_port};
  if (!DecodeAddress(d, value, "listen", listen)) return false;
  config.listen_address = std::move(listen.address);
  config.listen_port = listen.port;
  return true;
}

bool DecodeMetricsListen(Decoder& d, const bj::value& value, Config& config) {
  if (value.is_null()) {
    config.metrics_listen.reset();
    return true;
  }
  if (!value.is_object()) return d.Fail("metrics_listen", "must be an object or null");
  // The dereference relies on Config starting with metrics_listen set; only the null branch above
  // clears it, and that branch returns.
  return DecodeAddress(d, value, "metrics_listen", *config.metrics_listen);
}

bool DecodeTls(Decoder& d, const bj::value& value, Config& config) {
  if (value.is_null()) return true;
  if (!value.is_object()) return d.Fail("tls", "must be an object or null");
  const bj::object& tls = value.get_object();
  if (!d.OnlyKnown(tls, "tls.", {"certificate_file", "key_file"})) return false;
  const bj::value* cert = tls.if_contains("certificate_file");
  const bj::value* key = tls.if_contains("key_file");
  // The two names come as a pair: either one alone is an error, and config.tls is set only after
  // both have been read. The files themselves are not opened here.
  if (cert == nullptr) return d.Fail("tls.certificate_file", "missing");
  if (key == nullptr) return d.Fail("tls.key_file", "missing");
  TlsFileNames names;
  if (!d.String(*cert, "tls.certificate_file", names.certificate_file) ||
      !d.String(*key, "tls.key_file", names.key_file)) {
    return false;
  }
  config.tls = std::move(names);
  return true;
}

bool DecodeEndpoints(Decoder& d, const bj::value& value, Config& config) {
  if (!value.is_object()) return d.Fail("sam_endpoints", "must be an object");
  const bj::object& endpoints = value.get_object();
  if (!d.OnlyKnown(endpoints, "sam_endpoints.", {"prefixes", "hosts"})) return false;
  if (const bj::value* prefixes = endpoints.if_contains("prefixes")) {
    if (!d.Strings(*prefixes, "sam_endpoints.prefixes", config.sam_endpoints.prefixes,
                   CheckEndpointPrefix)) {
      return false;
    }
  }
  if (const bj::value* hosts = endpoints.if_contains("hosts")) {
    // Gathered aside because Strings hands out the text as written, while hosts are stored in
    // lower case. Prefixes above are stored unchanged.
    std::vector<std::string> names;
    if (!d.Strings(*hosts, "sam_endpoints.hosts", names, CheckEndpointHost)) return false;
    for (std::string& name : names)
      config.sam_endpoints.hosts.push_back(textform::AsciiLower(std::move(name)));
  }
  return true;
}

bool DecodeLimits(Decoder& d, const bj::value& value, Config& config) {
  if (!value.is_object()) return d.Fail("limits", "must be an object");
  const bj::object& limits = value.get_object();
  if (!d.OnlyKnown(limits, "limits.",
                   {"max_channels", "max_unpaired_per_source", "max_handshakes_per_source",
                    "max_connections_per_second_per_source"})) {
    return false;
  }
  // A key must stand both in the list for OnlyKnown and in this table: listed there but not here,
  // it would be accepted and have no effect.
  const std::pair<const char*, std::size_t*> counts[] = {
      {"max_channels", &config.max_channels},
      {"max_unpaired_per_source", &config.per_source.max_unpaired},
      {"max_handshakes_per_source", &config.per_source.max_handshakes},
      {"max_connections_per_second_per_source", &config.per_source.max_new_per_second},
  };
  for (auto [key, out] : counts) {
    const bj::value* given = limits.if_contains(key);
    if (given == nullptr) continue;
    std::int64_t number = 0;
    // The lower bound of 1 means that 0 cannot be written to switch a limit off.
    if (!d.Integer(*given, std::string("limits.") + key, 1, 10'000'000, number)) return false;
    *out = static_cast<std::size_t>(number);
  }
  return true;
}

bool DecodeTrustedProxies(Decoder& d, const bj::value& value, Config& config) {
  std::vector<std::string> addresses;
  auto check = [](std::string_view text) -> std::optional<std::string> {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::string("not an IP address");
    return std::nullopt;
  };
  if (!d.Strings(value, "trusted_proxies", addresses, check)) return false;
  // ServeConnection compares these as strings with a peer that went through CanonicalAddress too;
  // without the same step here, another spelling of one address would not match.
  for (const std::string& text : addresses)
    config.trusted_proxies.push_back(CanonicalAddress(text));
  return true;
}

bool DecodeTop(Decoder& d, const bj::object& top, Config& config) {
  // Runs before the checks for missing keys, so that a misspelt "alowed_origins" is reported as
  // unknown and not as a missing allowed_origins.
  if (!d.OnlyKnown(
          top, "",
          {"listen", "metrics_listen", "tls", "token_secrets_file", "max_token_lifetime_seconds",
           "allowed_origins", "sam_endpoints", "pair_timeout_seconds", "drain_timeout_seconds",
           "limits", "trusted_proxies"})) {
    return false;
  }
  if (const bj::value* v = top.if_contains("listen"); v && !DecodeListen(d, *v, config))
    return false;
  if (const bj::value* v = top.if_contains("metrics_listen");
      v && !DecodeMetricsListen(d, *v, config))
    return false;
  if (const bj::value* v = top.if_contains("tls"); v && !DecodeTls(d, *v, config)) return false;
  const bj::value* secrets = top.if_contains("token_secrets_file");
  if (secrets == nullptr) return d.Fail("token_secrets_file", "missing");
  if (!d.String(*secrets, "token_secrets_file", config.token_secrets_file)) return false;
  if (const bj::value* v = top.if_contains("max_token_lifetime_seconds");
      v &&
      !d.Integer(*v, "max_token_lifetime_seconds", 1, 86400, config.max_token_lifetime_seconds)) {
    return false;
  }
  const bj::value* origins = top.if_contains("allowed_origins");
  if (origins == nullptr) return d.Fail("allowed_origins", "missing");
  if (!d.Strings(*origins, "allowed_origins", config.allowed_origins, CheckOrigin)) return false;
  if (const bj::value* v = top.if_contains("sam_endpoints"); v && !DecodeEndpoints(d, *v, config))
    return false;
  if (const bj::value* v = top.if_contains("pair_timeout_seconds");
      v && !d.Integer(*v, "pair_timeout_seconds", 1, 3600, config.pair_timeout_seconds)) {
    return false;
  }
  // Unlike the pairing timeout, 0 is in range here.
  if (const bj::value* v = top.if_contains("drain_timeout_seconds");
      v && !d.Integer(*v, "drain_timeout_seconds", 0, 3600, config.drain_timeout_seconds)) {
    return false;
  }
  if (const bj::value* v = top.if_contains("limits"); v && !DecodeLimits(d, *v, config))
    return false;
  if (const bj::value* v = top.if_contains("trusted_proxies");
      v && !DecodeTrustedProxies(d, *v, config))
    return false;
  return true;
}

// Boost.JSON keeps one of duplicate keys; a configuration that says a thing twice is
// refused instead, so that what the operator reads is what the relay does.
std::optional<std::string> DuplicateKey(std::string_view object_text, const std::string& where) {
  auto members = json::ObjectMembers(object_text);
  std::map<std::string, int> seen;
  for (const json::Member& member : members) {
    if (++seen[member.key] > 1) return where + member.key;
    // Arrays are not searched: an object inside one is refused later, because the arrays of this
    // configuration hold strings only. A second max_channels under limits comes back as
    // "limits.max_channels".
    if (member.text.starts_with('{')) {
      if (auto inner = DuplicateKey(member.text, where + member.key + ".")) return inner;
    }
  }
  return std::nullopt;
}

}  // namespace

Expected<Config, std::string> DecodeConfig(std::string_view text) {
  auto parsed = json::ParseWhole(text);
  if (!parsed) return Fail("not JSON: " + parsed.error());
  if (!parsed->value.is_object()) return Fail(std::string("not a JSON object"));
  if (auto key = DuplicateKey(parsed->text, "")) return Fail(*key + ": given more than once");
  Config config;
  Decoder decoder;
  if (!DecodeTop(decoder, parsed->value.get_object(), config))
    return Fail(std::move(decoder.error));
  return config;
}

Expected<Config, std::string> ReadConfigFile(const std::string& path) {
  // Opened without waiting, as the secrets file is: a FIFO at the path cannot hold start-up.
  auto opened = files::OpenRegular(path, O_RDONLY);
  if (!opened && opened.error() == files::Error::NotRegular)
    return Fail("cannot read " + path + ": not a regular file");
  if (!opened) return Fail("cannot read " + path + ": " + opened.error().message());
  // The cap keeps a file of unexpected size from being read whole into memory.
  auto text = files::ReadAll(opened->get(), kMaxConfigSize);
  if (!text && text.error() == files::Error::TooLarge)
    return Fail("cannot read " + path + ": too large");
  if (!text) return Fail("cannot read " + path + ": " + text.error().message());
  auto config = DecodeConfig(*text);
  // The path goes in front of the key path, as in "relay.json: tls.key_file: missing".
  if (!config) return Fail(path + ": " + config.error());
  return config;
}

}  // namespace kartozweb::relay
