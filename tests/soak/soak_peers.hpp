// The soak test's two WebSocket peers (tests/soak/*.py, python3-websockets over TLS with
// the test CA's server certificate): a SAM server that serves any number of sessions and
// a relay that plays the page, asks for one session after another and samples the
// program's /proc entry between them. Each is started by its constructor and ended by its
// destructor; what it saw is read back from its record file.
//
// Thread-safety: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

// The endpoint the relay asks for in session n: prefix, n, "/", then padding up to `length`
// characters (the same rule as soak_relay.py).
std::string SoakEndpoint(const std::string& prefix, int n, std::size_t length);

class SamServer {
 public:
  // Sessions are expected to report `reader` in their device information.
  SamServer(const std::string& reader, const std::filesystem::path& dir);

  // "wss://localhost:PORT/soak/"
  std::string EndpointPrefix() const;

  struct Tally {
    int ok = 0;
    std::vector<std::string> failures;  // "session n: why"
  };
  Tally Read() const;
  std::string Log() const { return ReadFile(output_); }

 private:
  std::uint16_t port_;
  std::filesystem::path record_, output_;
  Process process_;
};

// What the relay measured after one session (or, for the baseline, before the first).
struct Sample {
  int n = 0;
  bool ok = false;
  std::string why;
  long fds = 0;
  long rss_kb = 0;
  long threads = 0;
  int states = 0;                    // state notifications received so far
  std::vector<std::string> backups;  // log backups in the data directory
};

struct RelayReport {
  std::optional<Sample> baseline;
  std::vector<Sample> sessions;  // in order
  std::optional<bool> closed;    // the program closed the channel after "DISCONNECTED"
  std::string end_why;
};

class SoakRelay {
 public:
  SoakRelay(const std::string& endpoint_prefix, std::size_t endpoint_length, int sessions,
            const std::filesystem::path& dir);

  // "wss://localhost:PORT/relay"
  std::string Url() const;
  // Tells the relay which process to sample and where its log backups are.
  void Tell(pid_t pid, const std::filesystem::path& data_dir);
  // Waits (bounded) for the relay to finish; false if it still runs.
  bool WaitExit(std::chrono::milliseconds timeout);
  RelayReport Read() const;
  std::string Log() const { return ReadFile(output_); }

 private:
  std::uint16_t port_;
  std::filesystem::path record_, output_, pid_file_;
  Process process_;
};

}  // namespace kartozweb::testing
