// What every connection of a running relay shares: settings, policy, the secrets and TLS
// context in effect (both replaced on reload), counters, channels. Used on the relay's one
// event-loop thread only, so nothing here is locked.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "relay/config.hpp"
#include "relay/metrics.hpp"
#include "relay/policy.hpp"
#include "relay/registry.hpp"
#include "relay/sources.hpp"

namespace kartozweb::relay {

// A connection that has not become a WebSocket yet: shutdown drops it.
class PendingConnection {
 public:
  virtual ~PendingConnection() = default;
  virtual void Abort() = 0;
};

struct ServerState {
  Config config;
  OriginPolicy origins;
  std::shared_ptr<const std::vector<std::string>> secrets;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain ws
  Metrics metrics;
  ConnectionBounds bounds{SourceLimits{}};
  std::unique_ptr<Registry> registry;
  bool draining = false;  // SIGTERM came: /healthz says so, only known channels may be joined
  bool shutting_down = false;
  std::unordered_set<PendingConnection*> pending;
  // WebSocket sessions alive; when the last one goes during shutdown, `all_closed` runs.
  std::size_t sessions = 0;
  std::function<void()> all_closed;

  void SessionEnded() {
    if (--sessions == 0 && shutting_down && all_closed) all_closed();
  }
};

}  // namespace kartozweb::relay
