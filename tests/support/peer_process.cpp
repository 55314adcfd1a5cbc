/*
 * Runs a Python script as a child and learns about it through files in one temporary directory:
 * the ready file gives the port, the record file its events, the log its output. The constructor
 * returns only once the port is known, so Url() works at once. The waits read the record file
 * afresh at each check, so no parsed state is kept between calls.
 */
#include "tests/support/peer_process.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/file_watch.hpp"

namespace kartozweb::testing {

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& args) {
  // dir_ is declared before process_, so the directory is there before the child starts and is
  // removed only after the child has ended, even when this constructor throws.
  const std::filesystem::path ready = dir_.path() / "ready";
  // The peer binds any free port itself and names it in its ready file: a port chosen
  // here and handed over could be taken by another process in between.
  std::vector<std::string> argv{"/usr/bin/python3", (SourceDir() / "tests/tools" / script).string(),
                                "--port",           "0",
                                "--ready-file",     ready.string(),
                                "--record",         (dir_.path() / "record.jsonl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = Process::Start(argv, Process::Options{{}, (dir_.path() / "peer.log").string(), {}});
  if (!WaitForFiles(
          dir_.path(), std::chrono::seconds(30), [&] { return std::filesystem::exists(ready); },
          process_.pid())) {
    throw std::runtime_error(script + " did not start: " + Log());
  }
  const std::string announced = ReadFile(ready);
  const unsigned long port = std::strtoul(announced.c_str(), nullptr, 10);
  // strtoul gives 0 for empty text or text without digits, so the first test covers an unreadable
  // file too. The upper bound must come before the cast: 70000 would wrap to 4464.
  if (port == 0 || port > 65535)
    throw std::runtime_error(script + " announced no port: " + announced);
  port_ = static_cast<std::uint16_t>(port);
}

PeerProcess::~PeerProcess() { process_.Stop(); }

std::string PeerProcess::Url(bool tls, std::string_view path) const {
  return (tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

std::vector<WsRecord> PeerProcess::Records() const {
  return ReadWsRecords(dir_.path() / "record.jsonl");
}

bool PeerProcess::WaitForRecords(const std::function<bool(const std::vector<WsRecord>&)>& done,
                                 std::chrono::milliseconds timeout) const {
  return WaitForFiles(
      dir_.path(), timeout, [&] { return done(Records()); }, process_.pid());
}

std::optional<WsRecord> PeerProcess::WaitFor(std::string_view event,
                                             std::chrono::milliseconds timeout) const {
  std::optional<WsRecord> found;
  WaitForRecords(
      [&](const std::vector<WsRecord>& records) {
        // The search starts at the first record each time, so a second call for the same event
        // returns the same record again.
        for (const WsRecord& r : records) {
          if (r.event == event) return found = r, true;
        }
        return false;
      },
      timeout);
  return found;
}

std::string PeerProcess::Log() const { return ReadFile(dir_.path() / "peer.log"); }

}  // namespace kartozweb::testing
