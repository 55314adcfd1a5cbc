/*
 * Starts the two Python peers as child processes and turns their record files into values the test
 * can compare. Each constructor picks a free port and leaves the launch to StartPeer, which adds
 * the TLS arguments and waits for the port. A peer's output goes to one file, for error messages,
 * and its results to another, one JSON object per line, which Read parses afresh on each call. The
 * relay is started before the program's pid is known, so Tell has to pass that on afterwards.
 */
#include "tests/soak/soak_peers.hpp"

#include <boost/json.hpp>

#include <sstream>
#include <stdexcept>

#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPadding = "abcdefghijklmnopqrstuvwxyz0123456789";

std::filesystem::path Script(const char* name) { return SourceDir() / "tests" / "soak" / name; }

Process StartPeer(std::vector<std::string> argv, std::uint16_t port,
                  const std::filesystem::path& output) {
  const TlsFiles& tls = TlsFiles::Get();
  argv.insert(argv.end(),
              {"--port", std::to_string(port), "--cert", tls.server_cert, "--key", tls.server_key});
  Process::Options options;
  options.output_path = output.string();
  Process process = Process::Start(argv, options);
  // Waiting here means that a constructed peer can be connected to at once. On a timeout the
  // exception carries the peer's own output.
  if (!WaitForTcpPort(port, 30s))
    throw std::runtime_error("peer did not start: " + ReadFile(output));
  return process;
}

// Each line of a record file as a JSON object; a cut last line (the peer was writing) is
// left out.
std::vector<boost::json::object> ReadRecords(const std::filesystem::path& path) {
  std::vector<boost::json::object> records;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    // Skips any line that does not parse or is not an object, wherever it stands, so a record
    // still being written does no harm.
    if (!ec && v.is_object()) records.push_back(std::move(v.as_object()));
  }
  return records;
}

std::string Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

long Number(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? static_cast<long>(v->as_int64()) : -1;
}

// A missing flag reads as false, so a record without "ok" counts as a failure.
bool Flag(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

Sample ToSample(const boost::json::object& o) {
  Sample s;
  s.n = static_cast<int>(Number(o, "n"));
  s.ok = Flag(o, "ok");
  s.why = Text(o, "why");
  s.fds = Number(o, "fds");
  s.rss_kb = Number(o, "rss_kb");
  s.threads = Number(o, "threads");
  s.states = static_cast<int>(Number(o, "states"));
  if (const auto* b = o.if_contains("backups"); b != nullptr && b->is_array()) {
    for (const auto& name : b->as_array()) s.backups.emplace_back(name.as_string());
  }
  return s;
}

}  // namespace

// With a 23-character prefix, n = 12 and length 30, "12/" brings the text to 26 characters and
// "abcd" fills it up. A text already at or over the length is returned uncut.
std::string SoakEndpoint(const std::string& prefix, int n, std::size_t length) {
  std::string out = prefix + std::to_string(n) + "/";
  for (std::size_t i = 0; out.size() < length; ++i) out.push_back(kPadding[i % kPadding.size()]);
  return out;
}

SamServer::SamServer(const std::string& reader, const std::filesystem::path& dir)
    : port_(FreeTcpPort()), record_(dir / "sam.jsonl"), output_(dir / "sam.out") {
  // Runs in the body because the arguments need the port and paths set by the initializers.
  process_ = StartPeer({"/usr/bin/python3", Script("sam_server.py").string(), "--reader", reader,
                        "--record", record_.string()},
                       port_, output_);
}

std::string SamServer::EndpointPrefix() const {
  return "wss://localhost:" + std::to_string(port_) + "/soak/";
}

SamServer::Tally SamServer::Read() const {
  Tally tally;
  for (const auto& o : ReadRecords(record_)) {
    if (Flag(o, "ok")) {
      ++tally.ok;
    } else {
      // Gives, for example, "session 7: " and the reason; a record without a number shows as
      // session -1.
      tally.failures.push_back("session " + std::to_string(Number(o, "session")) + ": " +
                               Text(o, "why"));
    }
  }
  return tally;
}

SoakRelay::SoakRelay(const std::string& endpoint_prefix, std::size_t endpoint_length, int sessions,
                     const std::filesystem::path& dir)
    : port_(FreeTcpPort()),
      record_(dir / "relay.jsonl"),
      output_(dir / "relay.out"),
      pid_file_(dir / "pid.txt") {
  // Only the path of the pid file is handed over here; Tell creates the file later.
  process_ = StartPeer(
      {"/usr/bin/python3", Script("soak_relay.py").string(), "--record", record_.string(),
       "--pid-file", pid_file_.string(), "--endpoint-prefix", endpoint_prefix, "--endpoint-length",
       std::to_string(endpoint_length), "--sessions", std::to_string(sessions)},
      port_, output_);
}

std::string SoakRelay::Url() const { return "wss://localhost:" + std::to_string(port_) + "/relay"; }

void SoakRelay::Tell(pid_t pid, const std::filesystem::path& data_dir) {
  // Renamed into place so that the relay never reads half of it.
  const std::filesystem::path tmp = pid_file_.string() + ".tmp";
  // Two lines, the pid and then the data directory. The temporary file lies beside the final one,
  // so the rename stays within one file system.
  WriteFile(tmp, std::to_string(pid) + "\n" + data_dir.string() + "\n");
  std::filesystem::rename(tmp, pid_file_);
}

bool SoakRelay::WaitExit(std::chrono::milliseconds timeout) {
  // Any exit status counts as finished, so true does not mean that the relay succeeded.
  return process_.WaitFor(timeout) != -1;
}

// Sorts records by their event and ignores unknown ones. Without a baseline or end record the
// optional fields stay empty, which callers can tell apart from an end record whose "closed" is
// false.
RelayReport SoakRelay::Read() const {
  RelayReport report;
  for (const auto& o : ReadRecords(record_)) {
    const std::string event = Text(o, "event");
    if (event == "baseline") {
      report.baseline = ToSample(o);
    } else if (event == "session") {
      report.sessions.push_back(ToSample(o));
    } else if (event == "end") {
      report.closed = Flag(o, "closed");
      report.end_why = Text(o, "why");
    }
  }
  return report;
}

}  // namespace kartozweb::testing
