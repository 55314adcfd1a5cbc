// Test aid: the built program run as the browser would run it, with its own XDG
// directories, a config that allows the loopback relay, the test CA and a private pcscd.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/messages.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/process.hpp"
#include "tests/support/ws_peer.hpp"

namespace kartozweb::testing {

class Program {
 public:
  // `pcsc_socket`: the daemon's socket, or a path where none listens.
  explicit Program(std::string pcsc_socket);

  // Before Start: the program runs in a mount namespace of its own, with a tmpfs of
  // `bytes` over its data directory, so that a test can fill it up or make it read-only
  // while the program runs. Its files are then readable until the Program is destroyed.
  void UseOwnDataFileSystem(std::size_t bytes);
  // The program's data directory (".../kartozweb": state, log and backups) as the test
  // reaches it; it exists once the program has started (or the test has made it).
  std::filesystem::path DataDir() const;
  // With UseOwnDataFileSystem, after the program has made its data directory: makes the
  // directory read-only for the running program, or writable again. Whether it worked.
  bool SetDataDirReadOnly(bool read_only);

  // Before Start: the session bus for desktop notifications; by default an address where
  // no bus listens.
  void UseSessionBus(std::string address) { session_bus_ = std::move(address); }

  // Before Start: adds "NAME=value" to the program's environment, in place of what the
  // launcher sets or clears (a proxy setting, for one).
  void SetEnvironment(std::string entry) { extra_env_.push_back(std::move(entry)); }

  // Before Start: the program runs under `wrapper` (a tracer and its options, say); pid()
  // is then the wrapper's.
  void RunUnder(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }

  // Before Start: replaces the config.json that allows the loopback relay.
  void WriteConfig(const std::string& json);

  // Starts build/kartozweb with the launch URI "kartoz:" + relay_url.
  void Start(const std::string& relay_url);
  // Waits for the program to end; its exit status (-1 if it still runs after the timeout).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The log's messages, without time stamps.
  std::vector<std::string> LogMessages() const;
  // The last message of the log.
  std::string LastLine() const;
  bool Logged(const std::string& message) const;
  std::string LogText() const;
  int pid() const { return pid_; }

 private:
  std::filesystem::path DataDirInside() const;

  TempDir dir_;
  std::string pcsc_socket_;
  std::string session_bus_;
  std::vector<std::string> extra_env_;
  std::vector<std::string> wrapper_;
  std::unique_ptr<TmpfsNamespace> data_fs_;  // outlives the program it holds
  Process process_;
  int pid_ = -1;
};

// Waits until `peer` has received a text message containing `text`; its index or -1.
int WaitForMessage(const WsPeer& peer, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

WsPeerOptions TlsPeer(std::vector<std::string> subprotocols = {});

// The relay's script for a page that asks for a session with each endpoint in turn
// (requests 1, 2, ...), waits for each response, then reports the remote party gone and
// waits for the program to close. With `connected_first` it first reports the remote party
// connected and waits for READY.
WsScript PageAsking(const std::vector<std::string>& endpoints, bool connected_first = false);

}  // namespace kartozweb::testing
