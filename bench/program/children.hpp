// How the program benchmarks start the processes they measure: each child gets its own
// XDG directories, a config that allows the loopback relay, the throwaway CA through
// SSL_CERT_FILE and a private pcscd, as the whole-program tests do.
//
// KARTOZWEB_BENCH_WRAP puts a command before every child (words split at blanks), for
// profiling: e.g. "strace -f -tt -o /tmp/trace"; the figures then measure the wrapped
// children.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::bench {

// What every child is given on top of this process's environment: the program's own
// directories and config, trust in the throwaway CA, the private pcscd, and none of the
// machine's proxy settings (a name alone unsets it).
class ChildSetting {
 public:
  explicit ChildSetting(const std::string& pcsc_socket);

  const std::vector<std::string>& env() const { return env_; }
  std::string output() const;
  std::string Log() const;

 private:
  testing::TempDir dir_;
  std::vector<std::string> env_;
};

// A child started through the test support's process helper, which ends it by its PID if
// it still runs when the object dies.
testing::Process StartChild(const std::vector<std::string>& argv, const ChildSetting& setting);

struct Exit {
  int status = -1;  // exit status, or 128 + signal
  rusage usage{};
};

// Waits at most `timeout` for the child to end; nullopt if it still runs.
std::optional<Exit> WaitExit(testing::Process& child, std::chrono::steady_clock::duration timeout);

std::string ProgramPath();
// A program built beside the benchmarks, by its path under the build directory.
std::string BuiltPath(const std::string& relative);

// A child's command line, behind KARTOZWEB_BENCH_WRAP when set.
std::vector<std::string> Wrapped(std::vector<std::string> command);

}  // namespace kartozweb::bench
