/*
 * Runs a relay configured by the test and scripted Python clients that connect to it. Each client
 * is a child process that shares only a temporary directory with the test: the constructor writes
 * the script there and starts the process, which is told to record its events in record.jsonl. The
 * waiting and query methods keep no parsed state but read that file again on each call, so they
 * can be used while the client runs and after it has exited.
 */
#include "tests/relay/relay_peers.hpp"

#include "tests/support/file_watch.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

// The relay tests' options as the shared launcher takes them.
RelaySettings Settings(const RelayOptions& o) {
  RelaySettings settings;
  settings.tls = o.tls;
  settings.pair_timeout_seconds = o.pair_timeout_seconds;
  settings.drain_timeout_seconds = o.drain_timeout_seconds;
  settings.origins = o.origins;
  settings.sam_prefixes = o.prefixes;
  settings.sam_hosts = o.hosts;
  settings.max_channels = o.max_channels;
  settings.max_unpaired_per_source = o.max_unpaired_per_source;
  settings.max_handshakes_per_source = o.max_handshakes_per_source;
  settings.trusted_proxies = o.trusted_proxies;
  return settings;
}

}  // namespace

RelayProcess::RelayProcess(const RelayOptions& options) : RelayInstance(Settings(options)) {}

std::optional<double> RelayProcess::Metric(const std::string& sample) const {
  auto text = Get("/metrics");
  return text ? MetricValue(*text, sample) : std::nullopt;
}

RelayClient::RelayClient(const std::string& url, const WsScript& script, ClientOptions o) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (SourceDir() / "tests/tools/relay_client.py").string(),
                                "--url=" + url,
                                "--record",
                                (dir_.path() / "record.jsonl").string(),
                                "--script=@" + (dir_.path() / "script.json").string(),
                                "--cafile",
                                TlsFiles::Get().ca};
  // Must be written before the process starts, because argv only names the file.
  WriteFile(dir_.path() / "script.json", script.Json());  // may be larger than one argument may be
  if (o.origin) argv.push_back("--origin=" + *o.origin);
  for (const std::string& p : o.protocols) argv.insert(argv.end(), {"--protocol", p});
  // expires_in is passed only together with a secret file; without one its value has no effect.
  if (!o.secret_file.empty()) {
    argv.insert(argv.end(),
                {"--secret-file", o.secret_file, "--expires-in=" + std::to_string(o.expires_in)});
  }
  // Ids and tokens may begin with "-": always the "=" form.
  if (!o.token_id.empty()) argv.push_back("--token-id=" + o.token_id);
  // Tests for presence, not emptiness: a token set to "" is still passed as "--token=", while an
  // empty token_id is left out.
  if (o.token) argv.push_back("--token=" + *o.token);
  if (!o.server_name.empty()) argv.insert(argv.end(), {"--server-name", o.server_name});
  if (!o.http_method.empty()) argv.insert(argv.end(), {"--http", o.http_method});
  Process::Options run;
  run.output_path = (dir_.path() / "client.log").string();
  // The machine's own proxy settings must not reach the loopback relay.
  run.env = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"};
  process_ = Process::Start(argv, run);
}

// Stops the client while dir_ still exists, since members are destroyed only after this body has
// run.
RelayClient::~RelayClient() { process_.Stop(); }

int RelayClient::WaitExit(std::chrono::milliseconds timeout) { return process_.WaitFor(timeout); }

std::vector<WsRecord> RelayClient::Records() const {
  return ReadWsRecords(dir_.path() / "record.jsonl");
}

std::vector<std::string> RelayClient::Messages() const {
  std::vector<std::string> out;
  for (const WsRecord& r : Records()) {
    if (r.event == "message") out.push_back(r.data);
  }
  return out;
}

std::optional<WsRecord> RelayClient::WaitFor(std::string_view event,
                                             std::chrono::milliseconds timeout) const {
  std::optional<WsRecord> found;
  WaitForFiles(
      dir_.path(), timeout,
      [&] {
        for (WsRecord& r : Records()) {
          // The comma operator stores the record and then yields true to end the wait. The search
          // starts at the first record each time, so an event from before the call matches at
          // once, and a second call for the same event returns the same record. On timeout found
          // stays empty.
          if (r.event == event) return found = std::move(r), true;
        }
        return false;
      },
      process_.pid());
  return found;
}

bool RelayClient::WaitForMessage(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFiles(
      dir_.path(), timeout,
      [&] {
        for (const std::string& m : Messages()) {
          // Matches substrings, so "ell" is satisfied by "hello", also in a message received
          // before the call.
          if (m.find(text) != std::string::npos) return true;
        }
        return false;
      },
      process_.pid());
}

int RelayClient::CloseCode() const {
  for (const WsRecord& r : Records()) {
    // The earliest of either event wins: "close" with 1000 followed by "closed" with 1006 gives
    // 1000.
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
  // Client output comes first, then the raw event records, so the two are not interleaved by time.
  return out + ReadFile(dir_.path() / "record.jsonl");
}

}  // namespace kartozweb::testing
