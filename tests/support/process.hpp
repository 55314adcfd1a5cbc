// Test aids for peers that run as processes: a child started by a test and ended by it,
// by its PID, plus loopback ports and temporary directories.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kartozweb::testing {

class Process {
 public:
  struct Options {
    std::vector<std::string> env;  // "NAME=value" entries added to (or replacing) ours
    std::string output_path;       // stdout and stderr go here; /dev/null when empty
    std::string working_dir;
  };

  // Starts argv[0] (looked up in PATH when it has no slash). Throws std::runtime_error when
  // the program cannot be started.
  static Process Start(const std::vector<std::string>& argv, const Options& options);
  static Process Start(const std::vector<std::string>& argv) { return Start(argv, Options{}); }

  Process() = default;
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(other.status_), usage_(other.usage_) {}
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Ends the child if it still runs: SIGTERM, then SIGKILL after a grace period.
  ~Process();

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for the child to end; returns its exit status, or 128 + signal number.
  int Wait();
  // Waits at most `timeout`; returns the status, or -1 if the child still runs.
  int WaitFor(std::chrono::milliseconds timeout);
  // SIGTERM, grace period, SIGKILL; returns the status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // What the child used over its whole run (CPU time, peak RSS, page faults); all zero
  // until it has been waited for.
  const rusage& Usage() const { return usage_; }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  int status_ = -1;
  rusage usage_{};
};

// A loopback TCP port that nothing listens on right now.
std::uint16_t FreeTcpPort();
// Two consecutive free ports (p, p + 1), for peers that listen on a pair.
std::uint16_t FreeTcpPortPair();
// Whether something accepts connections on 127.0.0.1:port within the timeout.
bool WaitForTcpPort(std::uint16_t port, std::chrono::milliseconds timeout);

// A directory under /tmp, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The project's source tree (for scripts and data files the tests use).
std::filesystem::path SourceDir();

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace kartozweb::testing
