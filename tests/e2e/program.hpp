// Test aid: the built program run as the browser would run it, with its own XDG
// directories, a config that allows the loopback relay, the test CA and a private pcscd.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/ws_peer.hpp"

namespace kartozweb::testing {

class Program {
 public:
  // `pcsc_socket`: the daemon's socket, or a path where none listens.
  explicit Program(std::string pcsc_socket);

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
  TempDir dir_;
  std::string pcsc_socket_;
  Process process_;
  int pid_ = -1;
};

// Waits until `peer` has received a text message containing `text`; its index or -1.
int WaitForMessage(const WsPeer& peer, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

WsPeerOptions TlsPeer(std::vector<std::string> subprotocols = {});

}  // namespace kartozweb::testing
