// What the session benchmarks share for a run of the whole program: the relay's part (the
// page channel that asks for one SAM session) and the verdict on how the run ended.
#pragma once

#include <optional>
#include <string>

#include "bench/program/children.hpp"
#include "tests/support/ws_peer.hpp"

namespace kartozweb::bench {

// CONNECTED, READY awaited, then (once the file `go_ahead` exists, when one is named, 30 s at
// most) the endpoint request for `endpoint`, its answer awaited, DISCONNECTED, the close.
testing::WsScript ProgramRelayScript(const std::string& endpoint,
                                     const std::optional<std::string>& go_ahead = std::nullopt);

// Empty when the program ended with status 0 and told the page SUCCESS; else what it did,
// with its log.
std::string ProgramRunFailure(const std::optional<Exit>& exit, const testing::WsPeer& relay,
                              const ChildSetting& setting);

}  // namespace kartozweb::bench
