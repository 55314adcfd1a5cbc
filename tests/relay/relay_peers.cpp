#include "tests/relay/relay_peers.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include "tests/support/file_watch.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

std::string JsonList(const std::vector<std::string>& items) {
  boost::json::array array;
  for (const std::string& item : items) array.emplace_back(item);
  return boost::json::serialize(array);
}

std::string ConfigText(const RelayOptions& o, std::uint16_t port, const std::filesystem::path& dir) {
  std::string tls = o.tls ? R"({"certificate_file":")" + (dir / "cert.pem").string() + R"(","key_file":")" +
                                (dir / "key.pem").string() + R"("})"
                          : "null";
  return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(port) + R"(},"tls":)" + tls +
         R"(,"token_secrets_file":")" + (dir / "secrets").string() + R"(","allowed_origins":)" +
         JsonList(o.origins) + R"(,"sam_endpoints":{"prefixes":)" + JsonList(o.prefixes) + R"(,"hosts":)" +
         JsonList(o.hosts) + R"(},"pair_timeout_seconds":)" + std::to_string(o.pair_timeout_seconds) +
         R"(,"limits":{"max_channels":)" + std::to_string(o.max_channels) + "}}";
}

}  // namespace

std::string NewChannelId() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static std::mt19937_64 random{std::random_device{}()};
  std::string id;
  for (int i = 0; i < 22; ++i) id.push_back(kAlphabet[random() % 64]);
  return id;
}

RelayProcess::RelayProcess(RelayOptions options) : options_(std::move(options)) {
  const TlsFiles& tls = TlsFiles::Get();
  std::filesystem::copy_file(tls.server_cert, dir_.path() / "cert.pem");
  std::filesystem::copy_file(tls.server_key, dir_.path() / "key.pem");
  WriteFile(dir_.path() / "secrets", "# current\n" + std::string("relay-test-secret-") + NewChannelId() + "\n");
  ::chmod(SecretsFile().c_str(), 0600);
  port_ = FreeTcpPort();
  WriteFile(dir_.path() / "config.json", ConfigText(options_, port_, dir_.path()));
  Process::Options run;
  run.output_path = (dir_.path() / "relay.log").string();
  process_ = Process::Start({std::string(KARTOZWEB_BINARY_DIR) + "/kartozweb-relay", "--config",
                             (dir_.path() / "config.json").string()},
                            run);
  if (!WaitForLog("relay: listening on", 30s)) throw std::runtime_error("relay did not start: " + Log());
}

RelayProcess::~RelayProcess() { process_.Stop(); }

std::string RelayProcess::Url(const std::string& path) const {
  return (options_.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
}

std::string RelayProcess::Log() const { return ReadFile(dir_.path() / "relay.log"); }

bool RelayProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFiles(dir_.path(), timeout, [&] { return Log().find(text) != std::string::npos; }, process_.pid());
}

std::optional<double> RelayProcess::Metric(const std::string& sample) const {
  ClientOptions http;
  http.http_method = "GET";
  RelayClient client(Url("/metrics"), WsScript(), http);
  client.WaitExit();
  auto record = client.WaitFor("http", 0ms);
  if (!record) return std::nullopt;
  std::istringstream lines(record->data);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(sample + " ")) return std::stod(line.substr(sample.size() + 1));
  }
  return std::nullopt;
}

RelayClient::RelayClient(const std::string& url, const WsScript& script, ClientOptions o) {
  std::vector<std::string> argv{"/usr/bin/python3", (SourceDir() / "tests/tools/relay_client.py").string(),
                                "--url=" + url, "--record", (dir_.path() / "record.jsonl").string(),
                                "--script=@" + (dir_.path() / "script.json").string(), "--cafile", TlsFiles::Get().ca};
  WriteFile(dir_.path() / "script.json", script.Json());  // may be larger than one argument may be
  if (o.origin) argv.push_back("--origin=" + *o.origin);
  for (const std::string& p : o.protocols) argv.insert(argv.end(), {"--protocol", p});
  if (!o.secret_file.empty()) {
    argv.insert(argv.end(), {"--secret-file", o.secret_file, "--expires-in=" + std::to_string(o.expires_in)});
  }
  // Ids and tokens may begin with "-": always the "=" form.
  if (!o.token_id.empty()) argv.push_back("--token-id=" + o.token_id);
  if (o.token) argv.push_back("--token=" + *o.token);
  if (!o.server_name.empty()) argv.insert(argv.end(), {"--server-name", o.server_name});
  if (!o.http_method.empty()) argv.insert(argv.end(), {"--http", o.http_method});
  Process::Options run;
  run.output_path = (dir_.path() / "client.log").string();
  // The machine's own proxy settings must not reach the loopback relay.
  run.env = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"};
  process_ = Process::Start(argv, run);
}

RelayClient::~RelayClient() { process_.Stop(); }

int RelayClient::WaitExit(std::chrono::milliseconds timeout) { return process_.WaitFor(timeout); }

std::vector<WsRecord> RelayClient::Records() const { return ReadWsRecords(dir_.path() / "record.jsonl"); }

std::vector<std::string> RelayClient::Messages() const {
  std::vector<std::string> out;
  for (const WsRecord& r : Records()) {
    if (r.event == "message") out.push_back(r.data);
  }
  return out;
}

std::optional<WsRecord> RelayClient::WaitFor(std::string_view event, std::chrono::milliseconds timeout) const {
  std::optional<WsRecord> found;
  WaitForFiles(dir_.path(), timeout, [&] {
    for (WsRecord& r : Records()) {
      if (r.event == event) return found = std::move(r), true;
    }
    return false;
  }, process_.pid());
  return found;
}

bool RelayClient::WaitForMessage(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFiles(dir_.path(), timeout, [&] {
    for (const std::string& m : Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }, process_.pid());
}

int RelayClient::CloseCode() const {
  for (const WsRecord& r : Records()) {
    if (r.event == "close" || r.event == "closed") return r.code;
  }
  return 0;
}

int RelayClient::Status() const {
  for (const WsRecord& r : Records()) {
    if (r.event == "refused" || r.event == "http") return r.code;
  }
  return 0;
}

std::string RelayClient::Log() const {
  std::string out = ReadFile(dir_.path() / "client.log");
  return out + ReadFile(dir_.path() / "record.jsonl");
}

}  // namespace kartozweb::testing
