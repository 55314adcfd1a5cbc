/*
 * Runs two helper processes, a private bus and a notification daemon connected to it, each with a
 * temporary directory of its own. Both constructors start their process and then watch that
 * directory for a sign of readiness, throwing with the process's output if it never comes. The bus
 * must be up first, because the daemon gets its address as an argument. The daemon hands its
 * results back through a file of JSON lines, which Calls reads afresh each time.
 */
#include "tests/support/session_bus.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "tests/support/file_watch.hpp"

namespace kartozweb::testing {
namespace {

// Waits until `ready` holds for what `process` writes to `dir`, or the process has ended;
// whether it holds.
bool WaitUntil(const std::filesystem::path& dir, const Process& process,
               const std::function<bool()>& ready) {
  return WaitForFiles(dir, std::chrono::seconds(30), ready, process.pid());
}

}  // namespace

SessionBus::SessionBus() {
  const std::filesystem::path config = dir_.path() / "session.conf";
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" +
                (dir_.path() / "bus").string() +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  const std::filesystem::path output = dir_.path() / "address";
  daemon_ = Process::Start(
      {"dbus-daemon", "--config-file=" + config.string(), "--print-address", "--nofork"},
      Process::Options{{}, output.string(), {}});
  // The address is printed once the bus listens.
  if (!WaitUntil(dir_.path(), daemon_,
                 [&] { return ReadFile(output).find('\n') != std::string::npos; })) {
    // The file holds whatever the daemon printed instead of an address, so it serves as the error
    // text.
    throw std::runtime_error("dbus-daemon did not start: " + ReadFile(output));
  }
  address_ = ReadFile(output);
  // Drops the newline and anything after it. The wait above has already seen a newline in the
  // file, so find cannot return npos here, which resize would reject with an exception.
  address_.resize(address_.find('\n'));
}

// dir_ is declared before daemon_ and so destroyed after it: the socket's directory is still there
// while the bus stops.
SessionBus::~SessionBus() { daemon_.Stop(); }

NotificationDaemon::NotificationDaemon(const SessionBus& bus, bool silent,
                                       std::optional<std::string> capabilities) {
  // Only the bus's address is taken and no reference is kept, so the caller must keep the
  // SessionBus alive for as long as the daemon is to be reachable.
  std::vector<std::string> argv{
      "/usr/bin/python3", (SourceDir() / "tests/tools/notification_daemon.py").string(),
      "--address",        bus.Address(),
      "--record",         (dir_.path() / "calls.jsonl").string(),
      "--ready-file",     (dir_.path() / "ready").string()};
  if (silent) argv.push_back("--silent");
  if (capabilities) {
    // Name and value form one argument, so an empty string is still passed as an empty list,
    // distinct from nullopt, which takes the other branch.
    argv.push_back("--capabilities=" + *capabilities);
  } else {
    argv.push_back("--no-capabilities");
  }
  process_ = Process::Start(argv, Process::Options{{}, (dir_.path() / "daemon.log").string(), {}});
  if (!WaitUntil(dir_.path(), process_,
                 [&] { return std::filesystem::exists(dir_.path() / "ready"); })) {
    throw std::runtime_error("notification_daemon.py did not start: " +
                             ReadFile(dir_.path() / "daemon.log"));
  }
}

NotificationDaemon::~NotificationDaemon() { process_.Stop(); }

std::vector<NotifyCall> NotificationDaemon::Calls() const {
  std::vector<NotifyCall> calls;
  const std::string text = ReadFile(dir_.path() / "calls.jsonl");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    // With a first record of 10 characters, end is 10 and the next record starts at 11. A line
    // that is not a JSON object, or lacks one of the three keys, makes this throw.
    const boost::json::object o = boost::json::parse(text.substr(at, end - at)).as_object();
    calls.push_back({std::string(o.at("app_name").as_string()),
                     std::string(o.at("summary").as_string()),
                     std::string(o.at("body").as_string())});
    at = end + 1;
  }
  return calls;
}

}  // namespace kartozweb::testing
