// A private smart-card service for one test: pcscd in a mount namespace of its own (so its
// fixed socket path clashes neither with a system service nor with other tests), reading
// reader entries for the virtual reader driver from a directory of its own, each entry
// on its own pair of loopback ports.
//
// The client library reads PCSCLITE_CSOCK_NAME once per process, at its first call. The
// fixture therefore points it, before any call, at a link whose path stays the same for the
// whole process and re-targets the link at each fixture's daemon. So any number of
// fixtures can follow one another in one test binary, but only one may be alive at a time,
// and the first must be made before the process makes its first smart-card call.
//
// Thread-safety: one test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

class PcscdFixture {
 public:
  // One entry per friendly name; each gives two readers, "<name> 00 00" and "<name> 00 01",
  // listed in that order. The daemon takes the entries in directory order, so the order of
  // readers from different entries is not known beforehand.
  explicit PcscdFixture(std::vector<std::string> friendly_names = {"Gemalto Test Reader"});
  ~PcscdFixture();
  PcscdFixture(const PcscdFixture&) = delete;
  PcscdFixture& operator=(const PcscdFixture&) = delete;

  // The service's name for slot 0 or 1 of entry `entry`.
  std::string ReaderName(std::size_t entry = 0, int slot = 0) const;
  // The loopback port a virtual card connects to for that reader.
  std::uint16_t CardPort(std::size_t entry = 0, int slot = 0) const;

  pid_t pid() { return daemon_.pid(); }
  bool Running() { return daemon_.Running(); }
  // Ends the daemon (SIGKILL, so it cannot tidy up) and waits for it.
  void Kill();
  // Stops the daemon as a service manager does (SIGTERM) and waits for it.
  void Stop();

  // For child processes: the daemon's socket as seen from outside its namespace.
  std::string SocketPath() const { return socket_path_; }
  std::string ClientEnv() const { return "PCSCLITE_CSOCK_NAME=" + socket_path_; }
  // The daemon's own output, for failure messages.
  std::string Log() const;

 private:
  void ChoosePorts();
  void WriteConfig();
  void StartDaemon();
  void PointClientAtDaemon();

  TempDir dir_;
  std::vector<std::string> names_;
  std::vector<std::uint16_t> ports_;
  Process daemon_;
  std::string socket_path_;
};

// The per-process path that PCSCLITE_CSOCK_NAME names while fixtures are in use.
std::filesystem::path ClientSocketLink();

}  // namespace kartozweb::testing
