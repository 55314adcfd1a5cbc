/*
 * Collects the steps of a misbehaving server as JSON texts and hands them to the Python peer on
 * its command line. Each RawScript call appends one step and returns the script, so the order of
 * calls is the order of play. The script must be complete before RawPeer is built, as nothing
 * added later reaches the child. SilentListener needs no child: it is a listening socket in this
 * process on which accept is never called.
 */
#include "tests/support/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/script_json.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {

using namespace script_json;  // the step texts below are made of its pieces

// The comma runs push_back first and then yields *this, which lets the calls be chained.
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
  // The bytes travel as hex because a JSON string cannot carry arbitrary bytes.
  return steps_.push_back(R"({"op":"send_raw","hex":")" + Hex(bytes) + "\"}"), *this;
}
RawScript& RawScript::SendHeaderOnly(std::uint16_t size) {
  // 0x81 is a final text frame; 0x7e (126) means unmasked, with a 16-bit length following, high
  // byte first. A size of 1000 (0x03E8) gives 81 7e 03 e8. RFC 6455 wants sizes below 126 in the
  // short form instead.
  const char header[] = {'\x81', '\x7e', static_cast<char>(size >> 8),
                         static_cast<char>(size & 0xFF)};
  // The length is passed explicitly because the array has no terminator and may hold zero bytes,
  // as with size 256.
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
RawScript& RawScript::Drip(std::string_view first, std::string_view repeat,
                           double interval_seconds) {
  steps_.push_back(R"({"op":"drip","hex":")" + Hex(first) + R"(","repeat_hex":")" + Hex(repeat) +
                   R"(","interval":)" + Number(interval_seconds) + "}");
  return *this;
}

std::string RawScript::Json() const { return script_json::List(steps_); }

namespace {

std::vector<std::string> PeerArguments(const RawScript& script, const RawPeerOptions& options,
                                       bool tls) {
  std::vector<std::string> args{"--script", script.Json()};
  if (tls) {
    const TlsFiles& files = TlsFiles::Get();
    // Certificate and key fall back to the test files separately, so a certificate of one's own
    // needs its key set as well.
    args.insert(args.end(), {"--cert", options.cert.empty() ? files.server_cert : options.cert,
                             "--key", options.key.empty() ? files.server_key : options.key});
  }
  if (!options.tls_max.empty()) args.insert(args.end(), {"--tls-max", options.tls_max});
  if (options.weak_security) args.push_back("--weak-security");
  for (const std::string& p : options.subprotocols) args.insert(args.end(), {"--subprotocol", p});
  return args;
}

}  // namespace

// tls_ must stay declared before peer_: members are initialised in that order, and peer_'s
// arguments already read tls_. A certificate alone also turns TLS on.
RawPeer::RawPeer(const RawScript& script, RawPeerOptions options)
    : tls_(options.tls || !options.cert.empty()),
      peer_("raw_peer.py", PeerArguments(script, options, tls_)) {}

SilentListener::SilentListener() : port_(FreeTcpPort()) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // The tests stop at the first failure, so bind never sees a bad descriptor. After listen, the
  // kernel completes TCP handshakes by itself, so clients connect although nobody accepts.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace kartozweb::testing
