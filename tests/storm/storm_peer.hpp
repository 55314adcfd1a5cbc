// Test aid: tests/storm/storm_peer.py, the seeded storm peers, started by a test and ended
// by it. The peer writes what it expects (expected.jsonl) before it accepts connections and
// what it saw (summary.json) when it is done.
//
// Thread-safety: one test thread.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

// The storm's seed: KARTOZWEB_STORM_SEED when set, else a fixed one so that CI repeats.
std::uint64_t StormSeed();
// How many messages a storm sends: KARTOZWEB_STORM_MESSAGES when set, else `fallback`.
int StormMessages(int fallback);

class StormPeer {
 public:
  // Starts storm_peer.py in `mode` with the test CA's server certificate on free ports,
  // plus `extra` arguments, and waits until it accepts connections.
  StormPeer(const std::string& mode, std::uint64_t seed, std::vector<std::string> extra = {});
  ~StormPeer();
  StormPeer(const StormPeer&) = delete;
  StormPeer& operator=(const StormPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t sam_port() const { return sam_port_; }
  std::string RelayUrl() const { return "wss://localhost:" + std::to_string(port_) + "/relay"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The lines of expected.jsonl, parsed.
  std::vector<boost::json::object> Expected() const;
  // Waits for the peer to exit; its status, or -1 after the timeout.
  int WaitExit(std::chrono::milliseconds timeout);
  // summary.json, parsed; an empty object when the peer wrote none.
  boost::json::object Summary() const;
  // The peer's own output, for failure messages.
  std::string Log() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t sam_port_ = 0;
  Process process_;
};

// "seed 7, 10000 messages; by class: {...}; by outcome: {...}" for the test's output.
std::string Describe(const boost::json::object& summary);

}  // namespace kartozweb::testing
