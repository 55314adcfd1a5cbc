/*
 * Runs a Python script as the far end of a storm test and reads back the files it leaves. The
 * constructor hands the child its ports, seed, certificate and a private output directory, then
 * blocks until READY shows up in the child's output. From then on the test can read Expected(),
 * and after WaitExit() it reads Summary(), which Describe() turns into text.
 */
#include "tests/storm/storm_peer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/file_watch.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

// An empty variable counts as unset. strtoull stops at the first character that is no digit, so
// "500x" gives 500 and "x" gives 0, not the fallback.
std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

}  // namespace

std::uint64_t StormSeed() { return EnvNumber("KARTOZWEB_STORM_SEED", 20240611); }

int StormMessages(int fallback) {
  return static_cast<int>(
      EnvNumber("KARTOZWEB_STORM_MESSAGES", static_cast<std::uint64_t>(fallback)));
}

StormPeer::StormPeer(const std::string& mode, std::uint64_t seed, std::vector<std::string> extra) {
  const TlsFiles& tls = TlsFiles::Get();
  // The pair is this port and the next one up: 40000 here means 40001 for the SAM side.
  port_ = FreeTcpPortPair();
  sam_port_ = static_cast<std::uint16_t>(port_ + 1);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (SourceDir() / "tests" / "storm" / "storm_peer.py").string(),
                                   mode,
                                   "--seed",
                                   std::to_string(seed),
                                   "--port",
                                   std::to_string(port_),
                                   "--sam-port",
                                   std::to_string(sam_port_),
                                   "--cert",
                                   tls.server_cert,
                                   "--key",
                                   tls.server_key,
                                   "--out",
                                   dir_.path().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process::Options options;
  // The output lies in the directory watched below, so the write of READY itself wakes the wait.
  options.output_path = (dir_.path() / "peer.txt").string();
  process_ = Process::Start(argv, options);
  // Generating the messages comes first, and takes a while under a loaded machine.
  if (!WaitForFiles(
          dir_.path(), std::chrono::seconds(120),
          [&] { return Log().find("READY") != std::string::npos; }, process_.pid())) {
    throw std::runtime_error("storm peer did not start: " + Log());
  }
}

// The body runs before the members are destroyed, so the peer is stopped while the directory it
// writes to still exists.
StormPeer::~StormPeer() { process_.Stop(); }

std::vector<boost::json::object> StormPeer::Expected() const {
  std::vector<boost::json::object> lines;
  std::string text = ReadFile(dir_.path() / "expected.jsonl");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline still counts: for "{}\n{}" the second find fails, end becomes
    // 5 and at 6, which ends the loop. A trailing newline leaves at equal to the size and adds no
    // empty entry, which parse() would reject.
    if (end == std::string::npos) end = text.size();
    lines.push_back(boost::json::parse(std::string_view(text).substr(at, end - at)).as_object());
    at = end + 1;
  }
  return lines;
}

int StormPeer::WaitExit(std::chrono::milliseconds timeout) { return process_.WaitFor(timeout); }

boost::json::object StormPeer::Summary() const {
  std::string text = ReadFile(dir_.path() / "summary.json");
  // parse() throws on empty text, so this case is taken out first.
  if (text.empty()) return {};
  return boost::json::parse(text).as_object();
}

std::string StormPeer::Log() const { return ReadFile(dir_.path() / "peer.txt"); }

std::string Describe(const boost::json::object& summary) {
  // A missing key prints as "-", so a partial or empty summary still gives a readable line.
  auto field = [&](const char* key) {
    const boost::json::value* v = summary.if_contains(key);
    return v ? boost::json::serialize(*v) : std::string("-");
  };
  return "seed " + field("seed") + ", " + field("messages") +
         " messages\n  by class: " + field("by_class") + "\n  by outcome: " + field("by_outcome") +
         "\n  failures (" + field("failure_count") + "): " + field("failures");
}

}  // namespace kartozweb::testing
