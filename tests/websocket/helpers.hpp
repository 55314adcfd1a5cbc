// Shared by the tests that run the connection against real peers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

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

}  // namespace kartozweb::websocket
