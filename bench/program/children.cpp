/*
 * Prepares the surroundings of a benchmark's child processes, starts them and collects how they
 * ended. A ChildSetting writes the config into a temporary directory and builds the environment
 * entries; StartChild hands these and the output path to the process helper, and WaitExit turns
 * the result into an Exit. Output and log lie in that directory, so the setting must be kept for
 * as long as they are to be read.
 */
#include "bench/program/children.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/tls_files.hpp"

extern char** environ;

namespace kartozweb::bench {

ChildSetting::ChildSetting(const std::string& pcsc_socket) {
  std::filesystem::create_directories(dir_.path() / "config" / "kartozweb");
  testing::WriteFile(dir_.path() / "config" / "kartozweb" / "config.json",
                     R"({"AllowedHostDomains":["localhost"]})");
  const std::map<std::string, std::string> ours{
      {"XDG_CONFIG_DIR", (dir_.path() / "config").string()},
      {"XDG_DATA_DIR", (dir_.path() / "data").string()},
      {"HOME", dir_.path().string()},
      {"SSL_CERT_FILE", testing::TlsFiles::Get().ca},
      {"PCSCLITE_CSOCK_NAME", pcsc_socket},
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Matched in lower case but pushed as written: HTTPS_PROXY and https_proxy are separate
    // variables, and each is unset under its own spelling.
    if (lower == "https_proxy" || lower == "http_proxy" || lower == "no_proxy")
      env_.push_back(name);
  }
  for (const auto& [name, value] : ours) env_.push_back(name + "=" + value);
}

std::string ChildSetting::output() const { return (dir_.path() / "output.txt").string(); }

std::string ChildSetting::Log() const {
  return testing::ReadFile(dir_.path() / "data" / "kartozweb" / "log.txt");
}

testing::Process StartChild(const std::vector<std::string>& argv, const ChildSetting& setting) {
  testing::Process::Options options;
  options.env = setting.env();
  options.output_path = setting.output();
  return testing::Process::Start(argv, options);
}

std::optional<Exit> WaitExit(testing::Process& child, std::chrono::steady_clock::duration timeout) {
  int status = child.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  // A pid still set after the wait means the child has not ended, so the status is not used.
  if (child.pid() > 0) return std::nullopt;
  return Exit{status, child.Usage()};
}

std::string ProgramPath() { return BuiltPath("kartozweb"); }

std::string BuiltPath(const std::string& relative) {
  return std::string(KARTOZWEB_BINARY_DIR) + "/" + relative;
}

// With the variable set to "strace -f", {"prog", "x"} becomes {"strace", "-f", "prog", "x"}.
// Quotes are not interpreted, so a wrapper argument cannot contain a blank.
std::vector<std::string> Wrapped(std::vector<std::string> command) {
  std::vector<std::string> argv;
  if (const char* wrap = std::getenv("KARTOZWEB_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace kartozweb::bench
