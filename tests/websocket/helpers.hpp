// Shared by the tests that run the connection against real peers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "tests/support/tls_files.hpp"
#include "tests/support/ws_peer.hpp"
#include "websocket/connection.hpp"

namespace kartozweb::websocket {

// No proxy variables at all, whatever the machine running the tests has set.
inline Environment Env(std::map<std::string, std::string> vars = {}) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline Options Direct(std::vector<std::string> subprotocols = {}) {
  return Options{std::move(subprotocols), Env()};
}

// Trusts the test CA for the whole binary (before any connection thread exists).
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TlsFiles::Trusted(); }
};

// Every guarantee of the connection holds whichever thread runs its network operations.
inline constexpr Threading kEachThreading[] = {Threading::OwnThread, Threading::CallerThread};

inline std::string ThreadingName(Threading threading) {
  return threading == Threading::OwnThread ? "own_thread" : "caller_thread";
}

class InEachThreading : public PeerTest, public ::testing::WithParamInterface<Threading> {
 public:
  static std::string Name(const ::testing::TestParamInfo<Threading>& info) {
    return ThreadingName(info.param);
  }
};

// Over ws and over wss (the TLS layer changes how closes and failures surface), in each
// threading mode.
class OverBothTransports : public PeerTest,
                           public ::testing::WithParamInterface<std::tuple<bool, Threading>> {
 public:
  static std::string Name(const ::testing::TestParamInfo<std::tuple<bool, Threading>>& info) {
    return (std::get<0>(info.param) ? "wss_" : "ws_") + ThreadingName(std::get<1>(info.param));
  }

 protected:
  bool Tls() const { return std::get<0>(GetParam()); }
  Threading Mode() const { return std::get<1>(GetParam()); }
};

}  // namespace kartozweb::websocket
