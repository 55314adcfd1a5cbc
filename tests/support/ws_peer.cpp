/*
 * Describes a WebSocket peer's behaviour as a list of JSON steps and starts ws_peer.py with it.
 * Each WsScript method appends one step and returns the script, so calls chain in the order the
 * steps are listed. The WsPeer constructor settles whether TLS is used, then PeerArguments turns
 * the script and options into the command line. The script is serialised at that point, so steps
 * added afterwards do not reach a running peer.
 */
#include "tests/support/ws_peer.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "tests/support/script_json.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {

using namespace script_json;  // the step texts below are made of its pieces

WsScript& WsScript::Add(std::string step) {
  steps_.push_back(std::move(step));
  return *this;
}

WsScript& WsScript::SendText(std::string_view text) {
  return Add(R"({"op":"send_text","data":)" + Quoted(text) + "}");
}
WsScript& WsScript::SendBinary(std::string_view bytes) {
  // Hex keeps arbitrary bytes intact, since a JSON string can only carry text.
  return Add(R"({"op":"send_binary","hex":")" + Hex(bytes) + "\"}");
}
WsScript& WsScript::SendSize(std::size_t size, bool binary) {
  // Only the count goes into the step, which keeps the command line short however large the
  // message is.
  return Add(R"({"op":"send_size","size":)" + std::to_string(size) + R"(,"binary":)" +
             (binary ? "true" : "false") + "}");
}
WsScript& WsScript::SendRaw(std::string_view bytes) {
  return Add(R"({"op":"send_raw","hex":")" + Hex(bytes) + "\"}");
}
WsScript& WsScript::Recv(double timeout_seconds) {
  return Add(R"({"op":"recv","timeout":)" + Number(timeout_seconds) + "}");
}
WsScript& WsScript::RecvUntil(std::string_view contains, double timeout_seconds) {
  return Add(R"({"op":"recv_until","contains":)" + Quoted(contains) + R"(,"timeout":)" +
             Number(timeout_seconds) + "}");
}
WsScript& WsScript::Ping(std::string_view data, double timeout_seconds) {
  return Add(R"({"op":"ping","data":)" + Quoted(data) + R"(,"timeout":)" + Number(timeout_seconds) +
             "}");
}
WsScript& WsScript::Close(int code, std::string_view reason) {
  return Add(R"({"op":"close","code":)" + std::to_string(code) + R"(,"reason":)" + Quoted(reason) +
             "}");
}
WsScript& WsScript::CloseEmpty(double timeout_seconds) {
  return Add(R"({"op":"close_empty","timeout":)" + Number(timeout_seconds) + "}");
}
WsScript& WsScript::Drop() { return Add(R"({"op":"drop"})"); }
WsScript& WsScript::Sleep(double seconds) {
  return Add(R"({"op":"sleep","seconds":)" + Number(seconds) + "}");
}
WsScript& WsScript::WaitClose(double timeout_seconds) {
  return Add(R"({"op":"wait_close","timeout":)" + Number(timeout_seconds) + "}");
}
WsScript& WsScript::Serve(bool echo) {
  // The explicit std::string is needed because both neighbours are character pointers, which
  // cannot be added to each other.
  return Add(std::string(R"({"op":"serve","echo":)") + (echo ? "true" : "false") + "}");
}
WsScript& WsScript::WaitFile(std::string_view path, double timeout_seconds) {
  return Add(R"({"op":"wait_file","path":)" + Quoted(path) + R"(,"timeout":)" +
             Number(timeout_seconds) + "}");
}

// Gives [] for a script without steps.
std::string WsScript::Json() const { return script_json::List(steps_); }

namespace {

std::vector<std::string> PeerArguments(const WsScript& script, const WsPeerOptions& options,
                                       bool tls) {
  std::vector<std::string> args{"--script", script.Json(), "--connections",
                                std::to_string(options.connections)};
  if (options.plain) args.insert(args.end(), {"--mode", "plain"});
  if (tls) {
    const TlsFiles& files = TlsFiles::Get();
    // Certificate and key fall back to the defaults separately, so a test that sets one must set
    // the matching other as well.
    args.insert(args.end(), {"--cert", options.cert.empty() ? files.server_cert : options.cert,
                             "--key", options.key.empty() ? files.server_key : options.key});
  }
  if (options.tls_alert)
    args.insert(args.end(), {"--mode", "tls-alert", "--client-ca", TlsFiles::Get().ca});
  // The flag is repeated for each entry, in the order of the list: a and b give --subprotocol a
  // --subprotocol b.
  for (const std::string& p : options.subprotocols) args.insert(args.end(), {"--subprotocol", p});
  if (!options.force_subprotocol.empty())
    args.insert(args.end(), {"--force-subprotocol", options.force_subprotocol});
  // An optional rather than a special value marks the absence of a limit, so a limit of 0 is still
  // passed on.
  if (options.max_size) args.insert(args.end(), {"--max-size", std::to_string(*options.max_size)});
  if (options.refuse_status)
    args.insert(args.end(), {"--refuse-status", std::to_string(*options.refuse_status)});
  if (!options.refuse_body.empty()) args.insert(args.end(), {"--refuse-body", options.refuse_body});
  return args;
}

}  // namespace

// Naming a certificate is enough to turn TLS on, while plain overrides both: cert set with plain
// true gives no TLS. peer_'s arguments read tls_, and members are initialised in the order of
// their declaration, so tls_ must stay declared before peer_.
WsPeer::WsPeer(const WsScript& script, WsPeerOptions options)
    : tls_((options.tls || !options.cert.empty()) && !options.plain),
      peer_("ws_peer.py", PeerArguments(script, options, tls_)) {}

std::vector<WsRecord> WsPeer::Messages() const {
  std::vector<WsRecord> out;
  for (WsRecord& r : Records()) {
    // Keeps the messages in the order of the records and skips every other kind of event.
    if (r.event == "message") out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kartozweb::testing
