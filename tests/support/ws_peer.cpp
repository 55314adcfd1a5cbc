#include "tests/support/ws_peer.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

std::string Quoted(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

std::string HexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Number(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

std::string StringField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

WsRecord ParseRecord(std::string_view line) {
  boost::json::object o = boost::json::parse(line).as_object();
  WsRecord r;
  r.event = StringField(o, "event");
  r.type = StringField(o, "type");
  r.data = r.type == "binary" ? FromHex(StringField(o, "hex")) : StringField(o, "data");
  r.reason = StringField(o, "reason");
  r.path = StringField(o, "path");
  if (const auto* code = o.if_contains("code")) r.code = static_cast<int>(code->to_number<double>());
  if (const auto* time = o.if_contains("time")) r.time = time->to_number<double>();
  if (const auto* sub = o.if_contains("subprotocol"); sub != nullptr && sub->is_string()) {
    r.subprotocol = std::string(sub->as_string());
  }
  if (const auto* headers = o.if_contains("headers")) {
    for (const auto& h : headers->as_array()) {
      r.headers.emplace_back(std::string(h.as_array()[0].as_string()), std::string(h.as_array()[1].as_string()));
    }
  }
  return r;
}

}  // namespace

WsScript& WsScript::Add(std::string step) {
  steps_.push_back(std::move(step));
  return *this;
}

WsScript& WsScript::SendText(std::string_view text) {
  return Add(R"({"op":"send_text","data":)" + Quoted(text) + "}");
}
WsScript& WsScript::SendBinary(std::string_view bytes) {
  return Add(R"({"op":"send_binary","hex":")" + HexOf(bytes) + "\"}");
}
WsScript& WsScript::SendSize(std::size_t size, bool binary) {
  return Add(R"({"op":"send_size","size":)" + std::to_string(size) + R"(,"binary":)" + (binary ? "true" : "false") + "}");
}
WsScript& WsScript::SendRaw(std::string_view bytes) {
  return Add(R"({"op":"send_raw","hex":")" + HexOf(bytes) + "\"}");
}
WsScript& WsScript::Recv(double timeout_seconds) {
  return Add(R"({"op":"recv","timeout":)" + Number(timeout_seconds) + "}");
}
WsScript& WsScript::RecvUntil(std::string_view contains, double timeout_seconds) {
  return Add(R"({"op":"recv_until","contains":)" + Quoted(contains) + R"(,"timeout":)" + Number(timeout_seconds) + "}");
}
WsScript& WsScript::Ping(std::string_view data, double timeout_seconds) {
  return Add(R"({"op":"ping","data":)" + Quoted(data) + R"(,"timeout":)" + Number(timeout_seconds) + "}");
}
WsScript& WsScript::Close(int code, std::string_view reason) {
  return Add(R"({"op":"close","code":)" + std::to_string(code) + R"(,"reason":)" + Quoted(reason) + "}");
}
WsScript& WsScript::CloseEmpty(double timeout_seconds) {
  return Add(R"({"op":"close_empty","timeout":)" + Number(timeout_seconds) + "}");
}
WsScript& WsScript::Drop() { return Add(R"({"op":"drop"})"); }
WsScript& WsScript::Sleep(double seconds) { return Add(R"({"op":"sleep","seconds":)" + Number(seconds) + "}"); }
WsScript& WsScript::WaitClose(double timeout_seconds) {
  return Add(R"({"op":"wait_close","timeout":)" + Number(timeout_seconds) + "}");
}
WsScript& WsScript::Serve(bool echo) {
  return Add(std::string(R"({"op":"serve","echo":)") + (echo ? "true" : "false") + "}");
}
WsScript& WsScript::WaitFile(std::string_view path, double timeout_seconds) {
  return Add(R"({"op":"wait_file","path":)" + Quoted(path) + R"(,"timeout":)" + Number(timeout_seconds) + "}");
}

std::string WsScript::Json() const {
  std::string out = "[";
  for (const std::string& step : steps_) out += (out.size() > 1 ? "," : "") + step;
  return out + "]";
}

std::optional<std::string> WsRecord::Header(std::string_view name) const {
  auto same = [&](const std::string& key) {
    return key.size() == name.size() &&
           std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  for (const auto& [key, value] : headers) {
    if (same(key)) return value;
  }
  return std::nullopt;
}

WsPeer::WsPeer(const WsScript& script, WsPeerOptions options) : port_(FreeTcpPort()) {
  tls_ = (options.tls || !options.cert.empty()) && !options.plain;
  std::vector<std::string> argv{"/usr/bin/python3", (SourceDir() / "tests/tools/ws_peer.py").string(),
                                "--port", std::to_string(port_),
                                "--ready-file", (dir_.path() / "ready").string(),
                                "--record", (dir_.path() / "record.jsonl").string(),
                                "--script", script.Json(),
                                "--connections", std::to_string(options.connections)};
  if (options.plain) argv.insert(argv.end(), {"--mode", "plain"});
  if (tls_) {
    const TlsFiles& files = TlsFiles::Get();
    argv.insert(argv.end(), {"--cert", options.cert.empty() ? files.server_cert : options.cert,
                             "--key", options.key.empty() ? files.server_key : options.key});
  }
  if (options.tls_alert) argv.insert(argv.end(), {"--mode", "tls-alert", "--client-ca", TlsFiles::Get().ca});
  for (const std::string& p : options.subprotocols) argv.insert(argv.end(), {"--subprotocol", p});
  if (!options.force_subprotocol.empty()) argv.insert(argv.end(), {"--force-subprotocol", options.force_subprotocol});
  if (options.max_size) argv.insert(argv.end(), {"--max-size", std::to_string(*options.max_size)});
  if (options.refuse_status) argv.insert(argv.end(), {"--refuse-status", std::to_string(*options.refuse_status)});

  process_ = Process::Start(argv, Process::Options{{}, (dir_.path() / "peer.log").string(), {}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir_.path() / "ready")) {
    if (!process_.Running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("ws_peer.py did not start: " + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

WsPeer::~WsPeer() { process_.Stop(); }

std::string WsPeer::Url(std::string_view path) const {
  return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

int WsPeer::WaitExit(std::chrono::milliseconds timeout) { return process_.WaitFor(timeout); }

int WsPeer::Stop() { return process_.Stop(); }

std::vector<WsRecord> ReadWsRecords(const std::filesystem::path& path) {
  std::vector<WsRecord> records;
  std::istringstream lines(ReadFile(path));
  std::string line;
  // A line still being written has no line end yet; it is read next time.
  while (std::getline(lines, line) && !lines.eof()) records.push_back(ParseRecord(line));
  return records;
}

std::vector<WsRecord> WsPeer::Records() const { return ReadWsRecords(dir_.path() / "record.jsonl"); }

std::vector<WsRecord> WsPeer::Messages() const {
  std::vector<WsRecord> out;
  for (WsRecord& r : Records()) {
    if (r.event == "message") out.push_back(std::move(r));
  }
  return out;
}

std::optional<WsRecord> WsPeer::WaitFor(std::string_view event, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (WsRecord& r : Records()) {
      if (r.event == event) return std::move(r);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string WsPeer::Log() const { return ReadFile(dir_.path() / "peer.log"); }

}  // namespace kartozweb::testing
