/*
 * Runs the relay program for one test out of a temporary directory holding its secrets, config,
 * certificate copies and log. The constructor writes the files, starts the child and then reads
 * both ports from the log, so the relay's log wording is part of the contract with this code. The
 * free functions play the client's side: a small HTTP GET, channel ids, tokens signed with a given
 * secret, and a lookup in metrics text.
 */
#include "tests/support/relay_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "files/unique_fd.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Base64 with the URL alphabet and no "=" padding. Bits gather at the low end and leave in sixes
// from the top; the mask hides those already written. The single byte 0xFF gives "_" for its first
// six bits and "w" for the last two, filled up with zeros.
std::string Base64Url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  // Two or four bits can be left here; they are shifted up to fill a sextet.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

boost::json::array Strings(const std::vector<std::string>& values) {
  boost::json::array out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

}  // namespace

std::string RelayBinary() { return std::string(KARTOZWEB_BINARY_DIR) + "/kartozweb-relay"; }

RelayInstance::RelayInstance(RelaySettings settings)
    : secret_(std::move(settings.secret)), tls_(settings.tls) {
  // settings.secret has been moved from by now, so the code below must use secret_.
  if (secret_.empty()) secret_ = NewSecret();
  WriteFile(secrets_path(), "# test secret\n" + secret_ + "\n");
  ::chmod(secrets_path().c_str(), 0600);
  // Stays null without TLS, so the config then says "tls": null instead of lacking the key.
  boost::json::value tls = nullptr;
  if (tls_) {
    // Copies: a test may replace them to see the relay reload its certificate.
    std::filesystem::copy_file(TlsFiles::Get().server_cert, cert_path());
    std::filesystem::copy_file(TlsFiles::Get().server_key, key_path());
    tls = {{"certificate_file", cert_path()}, {"key_file", key_path()}};
  }

  // Boost.JSON makes an object of a braced list of key and value pairs; as_object() on "limits"
  // below relies on that.
  boost::json::object config{
      {"listen", {{"address", "127.0.0.1"}, {"port", 0}}},
      {"metrics_listen", {{"address", "127.0.0.1"}, {"port", 0}}},
      {"tls", tls},
      {"token_secrets_file", secrets_path()},
      {"allowed_origins", Strings(settings.origins)},
      {"sam_endpoints",
       {{"prefixes", Strings(settings.sam_prefixes)}, {"hosts", Strings(settings.sam_hosts)}}},
      {"pair_timeout_seconds", settings.pair_timeout_seconds},
      {"drain_timeout_seconds", settings.drain_timeout_seconds},
      {"limits", {{"max_channels", settings.max_channels}}},
      {"trusted_proxies", Strings(settings.trusted_proxies)},
  };
  constexpr int kUnbounded = 10'000'000;  // the relay's largest value
  // Zero or less stands for no practical limit: 0 becomes 10,000,000, while 5 stays 5.
  auto bound = [](int value) { return value > 0 ? value : kUnbounded; };
  boost::json::object& limits = config["limits"].as_object();
  limits["max_unpaired_per_source"] = bound(settings.max_unpaired_per_source);
  limits["max_handshakes_per_source"] = bound(settings.max_handshakes_per_source);
  // Not open to settings. Connections made straight over loopback share one source address, so a
  // low rate here would count all of them together.
  limits["max_connections_per_second_per_source"] = kUnbounded;
  WriteFile(config_path(), boost::json::serialize(config));

  process_ = Process::Start(
      {RelayBinary(), "--config", config_path()},
      {.env = {}, .output_path = (dir_.path() / "relay.log").string(), .working_dir = {}});

  // The relay picks the port (listen.port 0) and logs it: no race with other tests for a
  // port that looked free.
  static const std::regex kListening(R"(relay: listening on 127\.0\.0\.1:([0-9]+) \(wss?\))");
  static const std::regex kMetrics(R"(relay: metrics on 127\.0\.0\.1:([0-9]+))");
  // The matches hold iterators into log, not copies. So log lives outside the lambda and must not
  // change until both ports have been read from it.
  std::smatch match, metrics_match;
  std::string log;
  const bool listening = WaitForFiles(
      dir_.path(), std::chrono::seconds(20),
      [&] {
        log = Log();
        // Both lines must be there, since either port may be asked for once the constructor
        // returns.
        return std::regex_search(log, match, kListening) &&
               std::regex_search(log, metrics_match, kMetrics);
      },
      process_.pid());
  if (!listening) {
    // Tells a relay that ended, for instance over its config, from one that runs but logged no
    // ports.
    if (!process_.Running()) throw std::runtime_error("the relay ended at start-up: " + log);
    throw std::runtime_error("the relay logged no port within 20 s: " + log);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  metrics_port_ = static_cast<std::uint16_t>(std::stoi(metrics_match[1].str()));
}

// Returns at once if the test has already ended the relay. Otherwise SIGINT gives it up to 10 s to
// finish; if it still runs after that, the destructor of process_ ends it by SIGTERM and then
// SIGKILL.
RelayInstance::~RelayInstance() {
  if (!process_.Running()) return;
  process_.Signal(SIGINT);
  process_.WaitFor(std::chrono::seconds(10));
}

std::string RelayInstance::Url(std::string_view target) const {
  return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) +
         std::string(target);
}

std::string RelayInstance::secrets_path() const { return (dir_.path() / "secrets").string(); }
std::string RelayInstance::config_path() const { return (dir_.path() / "config.json").string(); }
std::string RelayInstance::cert_path() const { return (dir_.path() / "cert.pem").string(); }
std::string RelayInstance::key_path() const { return (dir_.path() / "key.pem").string(); }
std::string RelayInstance::Log() const { return ReadFile(dir_.path() / "relay.log"); }

bool RelayInstance::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  // Searches the whole log at each check, so text logged before the call counts too.
  return WaitForFiles(
      dir_.path(), timeout, [&] { return Log().find(text) != std::string::npos; }, process_.pid());
}

std::optional<std::string> RelayInstance::Get(std::string_view target) const {
  // The target's prefix alone picks the port: "/metrics" goes to the metrics listener, other
  // targets to the main one.
  return HttpGet(target.starts_with("/metrics") ? metrics_port_ : port_, target);
}

// Any failure gives nullopt, be it no connection, a timeout or a status other than 200, and the
// caller cannot tell which. An empty body of a 200 answer gives an empty string instead.
std::optional<std::string> HttpGet(std::uint16_t port, std::string_view target) {
  files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::nullopt;
  // "Connection: close" is needed: the loop below ends only at the server's end of file, and a
  // connection kept alive would run into the deadline.
  std::string request =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it SIGPIPE
  // could end the test process.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  // Read until the server closes, 10 s at most.
  std::string response;
  // One deadline covers the whole answer, so a server that sends a byte now and then cannot
  // stretch the wait.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd.get(), POLLIN, 0};
    // The time left is tested before poll, because a negative timeout would make poll wait without
    // end.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    response.append(buf, static_cast<std::size_t>(n));
  }
  // rfind with position 0 only looks at the start of the text.
  if (response.rfind("HTTP/1.1 200 ", 0) != 0) return std::nullopt;
  auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return response.substr(body + 4);
}

std::string NewSecret() {
  // 36 bytes are a multiple of three, so they encode to exactly 48 characters with no bits left
  // over.
  unsigned char raw[36];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  return Base64Url(raw, sizeof raw);
}

std::string RandomChannelId() {
  // 16 bytes give 22 characters, the last carrying only two bits.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  return Base64Url(raw, sizeof raw);
}

std::string SignToken(std::string_view secret, std::string_view id, std::int64_t expiry) {
  // The MAC covers the id, the dot and the expiry, and its key is the secret's text as it stands,
  // not decoded. Ids from RandomChannelId contain no dot, so the three parts can be split again.
  // The 32-byte MAC becomes 43 characters.
  std::string signed_part = std::string(id) + "." + std::to_string(expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
       &mac_size);
  return signed_part + "." + Base64Url(mac, mac_size);
}

std::int64_t UnixNow() {
  // Uses system_clock because the result counts from the epoch, which steady_clock does not.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<double> MetricValue(std::string_view text, std::string_view sample) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The name must be followed by a space, so "a" does not match the line "a_total 3". Labels, if
    // any, must be given in sample just as they are written in the text.
    if (line.size() > sample.size() && line.substr(0, sample.size()) == sample &&
        line[sample.size()] == ' ') {
      // strtod needs a terminated string, which a string_view does not promise, hence the copy.
      return std::strtod(std::string(line.substr(sample.size() + 1)).c_str(), nullptr);
    }
  }
  return std::nullopt;
}

}  // namespace kartozweb::testing
