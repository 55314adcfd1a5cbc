// What every connection of a running relay shares: settings, policy, the secrets and TLS
// context in effect (both replaced on reload), counters, channels. Used on the relay's one
// event-loop thread only, so nothing here is locked.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "relay/config.hpp"
#include "relay/metrics.hpp"
#include "relay/policy.hpp"
#include "relay/registry.hpp"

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
  std::unique_ptr<Registry> registry;
  bool shutting_down = false;
  std::unordered_set<PendingConnection*> pending;
};

}  // namespace kartozweb::relay
