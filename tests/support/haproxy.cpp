#include "tests/support/haproxy.hpp"

#include <stdexcept>

namespace kartozweb::testing {

Haproxy::Haproxy(std::string_view sections, std::uint16_t port) {
  const std::string config_path = (dir_.path() / "haproxy.cfg").string();
  const std::string log_path = (dir_.path() / "haproxy.log").string();
  // No daemon, no chroot, no user switch, no stats socket under /run: nothing outside the
  // directory is touched. The request log goes to standard output, beside the warnings.
  WriteFile(config_path,
            "global\n"
            "    log stdout format raw local0 info\n"
            "    maxconn 4096\n\n" +
                std::string(sections) + "\n");
  Process check = Process::Start(
      {"/usr/sbin/haproxy", "-c", "-q", "-f", config_path},
      {.env = {}, .output_path = (dir_.path() / "check.log").string(), .working_dir = {}});
  if (check.WaitFor(std::chrono::seconds(20)) != 0) {
    throw std::runtime_error("haproxy refuses the configuration: " +
                             ReadFile(dir_.path() / "check.log"));
  }
  // -db: stay in the foreground, one process.
  process_ =
      Process::Start({"/usr/sbin/haproxy", "-db", "-f", config_path},
                     {.env = {}, .output_path = log_path, .working_dir = dir_.path().string()});
  if (!WaitForTcpPort(port, std::chrono::seconds(20))) {
    throw std::runtime_error("haproxy does not listen on port " + std::to_string(port) + ": " +
                             Log());
  }
}

std::string Haproxy::Log() const { return ReadFile(dir_.path() / "haproxy.log"); }

}  // namespace kartozweb::testing
