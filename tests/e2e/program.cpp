/*
 * Gives one run of the program its own temporary directory, starts it there and reads back its
 * log, together with helpers that script the relay at the other end. The constructor writes a
 * default config, and the setters store values that Start turns into environment entries and an
 * argument list, so they have to come before Start. After that, the log methods read the file
 * afresh on each call, finding it through DataDir even when the data directory lives in a separate
 * mount.
 */
#include "tests/e2e/program.hpp"

#include "tests/support/messages.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {

// The default bus address is built from dir_, which works because dir_ is declared before
// session_bus_ and so is initialised first.
Program::Program(std::string pcsc_socket)
    : pcsc_socket_(std::move(pcsc_socket)),
      session_bus_("unix:path=" + (dir_.path() / "no-bus").string()) {
  std::filesystem::create_directories(dir_.path() / "config" / "kartozweb");
  WriteFile(dir_.path() / "config" / "kartozweb" / "config.json",
            R"({"AllowedHostDomains":["localhost"]})");
}

void Program::WriteConfig(const std::string& json) {
  WriteFile(dir_.path() / "config" / "kartozweb" / "config.json", json);
}

void Program::UseOwnDataFileSystem(std::size_t bytes) {
  // The directory has to exist before the tmpfs can be placed over it.
  std::filesystem::create_directories(dir_.path() / "data");
  data_fs_ = std::make_unique<TmpfsNamespace>(dir_.path() / "data", bytes);
}

std::filesystem::path Program::DataDirInside() const { return dir_.path() / "data" / "kartozweb"; }

std::filesystem::path Program::DataDir() const {
  return data_fs_ ? data_fs_->Outside(DataDirInside()) : DataDirInside();
}

bool Program::SetDataDirReadOnly(bool read_only) {
  // Without a file system of its own there is nothing to remount, and the answer is false.
  return data_fs_ && data_fs_->SetReadOnly(DataDirInside(), read_only);
}

void Program::Start(const std::string& relay_url) {
  Process::Options options;
  options.env = {
      "XDG_CONFIG_DIR=" + (dir_.path() / "config").string(),
      "XDG_DATA_DIR=" + (dir_.path() / "data").string(),
      "HOME=" + dir_.path().string(),
      "SSL_CERT_FILE=" + TlsFiles::Get().ca,
      "PCSCLITE_CSOCK_NAME=" + pcsc_socket_,
      // Never the desktop's own bus.
      "DBUS_SESSION_BUS_ADDRESS=" + session_bus_,
      // The machine's own proxy settings must not reach the loopback peers.
      "HTTPS_PROXY",
      "HTTP_PROXY",
      "NO_PROXY",
      "https_proxy",
      "http_proxy",
      "no_proxy",
  };
  // Appended last, so that a test's entry takes the place of one set or cleared above.
  options.env.insert(options.env.end(), extra_env_.begin(), extra_env_.end());
  options.output_path = (dir_.path() / "stderr.txt").string();
  std::vector<std::string> argv;
  // The order nests the commands: entering the namespace comes first, then the wrapper, then the
  // program with its launch URI, so a wrapper also sees the mounted data directory.
  if (data_fs_) argv = data_fs_->Enter();
  argv.insert(argv.end(), wrapper_.begin(), wrapper_.end());
  argv.push_back(std::string(KARTOZWEB_BINARY_DIR) + "/kartozweb");
  argv.push_back("kartoz:" + relay_url);
  process_ = Process::Start(argv, options);
  pid_ = process_.pid();
}

int Program::Wait(std::chrono::milliseconds timeout) { return process_.WaitFor(timeout); }

std::string Program::LogText() const { return ReadFile(DataDir() / "log.txt"); }

std::vector<std::string> Program::LogMessages() const {
  std::vector<std::string> messages;
  std::string text = LogText();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts, while a final newline adds no empty message.
    if (end == std::string::npos) end = text.size();
    // The stamp takes 26 characters and a space, hence 27. A line no longer than that yields an
    // empty message instead of being dropped, so positions match the log's lines.
    std::string_view line(text.data() + at, end - at);
    // "YYYY/MM/DD HH:MM:SS.uuuuuu message"
    messages.emplace_back(line.size() > 27 ? line.substr(27) : std::string_view());
    at = end + 1;
  }
  return messages;
}

std::string Program::LastLine() const {
  auto messages = LogMessages();
  return messages.empty() ? "" : messages.back();
}

bool Program::Logged(const std::string& message) const {
  // The whole message has to match, not a part of it.
  for (const std::string& m : LogMessages()) {
    if (m == message) return true;
  }
  return false;
}

int WaitForMessage(const WsPeer& peer, const std::string& text, std::chrono::milliseconds timeout) {
  int index = -1;
  peer.WaitForRecords(
      [&](const std::vector<WsRecord>& records) {
        // The count restarts on each call and skips other events, so the index fits
        // WsPeer::Messages(): with the version first and READY next, READY gives 1. It is the
        // first match, so a repeated text cannot be awaited this way.
        int message = 0;
        for (const WsRecord& r : records) {
          if (r.event != "message") continue;
          if (r.data.find(text) != std::string::npos) return index = message, true;
          ++message;
        }
        return false;
      },
      timeout);
  return index;
}

WsPeerOptions TlsPeer(std::vector<std::string> subprotocols) {
  WsPeerOptions options;
  options.tls = true;
  options.subprotocols = std::move(subprotocols);
  return options;
}

WsScript PageAsking(const std::vector<std::string>& endpoints, bool connected_first) {
  WsScript relay;
  relay.Recv();
  if (connected_first) relay.SendText(wire::RelayState("CONNECTED")).RecvUntil("READY");
  int id = 0;
  for (const std::string& endpoint : endpoints) {
    ++id;
    // Waiting for the answer keeps the sessions one after another.
    relay.SendText(wire::EndpointRequest(id, endpoint)).RecvUntil(wire::ResponseTo(id), 30);
  }
  relay.SendText(wire::RelayState("DISCONNECTED")).WaitClose(30);
  return relay;
}

}  // namespace kartozweb::testing
