#include "tests/support/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

std::string Quoted(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Number(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

}  // namespace

RawScript& RawScript::Handshake() { return steps_.push_back(R"({"op":"handshake"})"), *this; }
RawScript& RawScript::Tls() { return steps_.push_back(R"({"op":"tls"})"), *this; }
RawScript& RawScript::Recv(double timeout_seconds) {
  return steps_.push_back(R"({"op":"recv","timeout":)" + Number(timeout_seconds) + "}"), *this;
}
RawScript& RawScript::SendText(std::string_view text) {
  return steps_.push_back(R"({"op":"send_text","data":)" + Quoted(text) + "}"), *this;
}
RawScript& RawScript::SendSize(std::size_t size) {
  return steps_.push_back(R"({"op":"send_size","size":)" + std::to_string(size) + "}"), *this;
}
RawScript& RawScript::SendRaw(std::string_view bytes) {
  return steps_.push_back(R"({"op":"send_raw","hex":")" + Hex(bytes) + "\"}"), *this;
}
RawScript& RawScript::SendHeaderOnly(std::uint16_t size) {
  const char header[] = {'\x81', '\x7e', static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
  return SendRaw(std::string_view(header, sizeof header));
}
RawScript& RawScript::Close(int code) {
  return steps_.push_back(R"({"op":"close","code":)" + std::to_string(code) + "}"), *this;
}
RawScript& RawScript::Hold(double seconds) {
  return steps_.push_back(R"({"op":"hold","seconds":)" + Number(seconds) + "}"), *this;
}
RawScript& RawScript::Stall(double seconds) {
  return steps_.push_back(R"({"op":"stall","seconds":)" + Number(seconds) + "}"), *this;
}
RawScript& RawScript::Drip(std::string_view first, std::string_view repeat, double interval_seconds) {
  steps_.push_back(R"({"op":"drip","hex":")" + Hex(first) + R"(","repeat_hex":")" + Hex(repeat) +
                   R"(","interval":)" + Number(interval_seconds) + "}");
  return *this;
}

std::string RawScript::Json() const {
  std::string out = "[";
  for (const std::string& step : steps_) out += (out.size() > 1 ? "," : "") + step;
  return out + "]";
}

RawPeer::RawPeer(const RawScript& script, RawPeerOptions options) : port_(FreeTcpPort()) {
  tls_ = options.tls || !options.cert.empty();
  std::vector<std::string> argv{"/usr/bin/python3", (SourceDir() / "tests/tools/raw_peer.py").string(),
                                "--port", std::to_string(port_),
                                "--ready-file", (dir_.path() / "ready").string(),
                                "--record", (dir_.path() / "record.jsonl").string(),
                                "--script", script.Json()};
  if (tls_) {
    const TlsFiles& files = TlsFiles::Get();
    argv.insert(argv.end(), {"--cert", options.cert.empty() ? files.server_cert : options.cert,
                             "--key", options.key.empty() ? files.server_key : options.key});
  }
  if (!options.tls_max.empty()) argv.insert(argv.end(), {"--tls-max", options.tls_max});
  if (options.weak_security) argv.push_back("--weak-security");
  for (const std::string& p : options.subprotocols) argv.insert(argv.end(), {"--subprotocol", p});

  process_ = Process::Start(argv, Process::Options{{}, (dir_.path() / "peer.log").string(), {}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir_.path() / "ready")) {
    if (!process_.Running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("raw_peer.py did not start: " + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RawPeer::~RawPeer() { process_.Stop(); }

std::string RawPeer::Url(std::string_view path) const {
  return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

std::vector<WsRecord> RawPeer::Records() const { return ReadWsRecords(dir_.path() / "record.jsonl"); }

std::optional<WsRecord> RawPeer::WaitFor(std::string_view event, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (WsRecord& r : Records()) {
      if (r.event == event) return std::move(r);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RawPeer::Log() const { return ReadFile(dir_.path() / "peer.log"); }

SilentListener::SilentListener() : port_(FreeTcpPort()) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace kartozweb::testing
