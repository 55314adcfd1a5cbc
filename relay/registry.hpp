// The channels of this relay by id: who may join which end, the pair timeout, and the ids
// that have finished (refused for as long as a token for them could still be valid).
// Lives on the relay's one event-loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "relay/answer.hpp"
#include "relay/channel.hpp"

namespace kartozweb::relay {

struct RegistrySettings {
  std::chrono::steady_clock::duration pair_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration remember_finished = std::chrono::seconds(600);
  std::size_t max_channels = 20000;
  std::size_t max_unpaired_per_source = 64;
  const EndpointPolicy* policy = nullptr;
};

struct JoinResult {
  JoinStatus status = JoinStatus::Joined;
  std::shared_ptr<Channel> channel;  // Joined only
};

class Registry {
 public:
  Registry(boost::asio::any_io_executor executor, RegistrySettings settings, Metrics* metrics);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // What a join of `side` would meet now. Changes nothing: a request that is refused, or
  // that never becomes a WebSocket, leaves no trace.
  // `source` is the client's address (sources.hpp): it may hold only so many waiting ends.
  JoinStatus Check(const std::string& id, Side side, const std::string& source);
  // Joins `peer` (a completed WebSocket) when Check says Joined; else changes nothing.
  JoinResult Join(const std::string& id, Side side, Peer* peer, const std::string& source);
  // From now on only the channels already here may be joined (the other end of a waiting
  // one); ids new to this instance are refused. `on_empty` runs each time the last channel
  // here has finished.
  void StartDrain(std::function<void()> on_empty);
  // Closes every channel with "going away" and refuses every join from now on.
  void Shutdown();
  std::size_t active() const { return active_.size(); }

 private:
  struct Entry {
    std::shared_ptr<Channel> channel;
    std::unique_ptr<boost::asio::steady_timer> pair_timer;
    std::string waiting_source;  // until paired: whose waiting end this is
  };
  void Unwaited(Entry& entry);
  void Finished(const Channel& channel);
  // Check's answer, with or without room for ids new to this instance.
  JoinStatus Meets(const std::string& id, Side side, const std::string& source, bool new_ids);
  void ForgetOldIds();

  boost::asio::any_io_executor executor_;
  RegistrySettings settings_;
  Metrics* metrics_;
  bool shutting_down_ = false;
  bool draining_ = false;
  std::function<void()> on_empty_;
  std::unordered_map<std::string, Entry> active_;
  std::unordered_map<std::string, std::size_t> unpaired_;  // waiting ends by source
  // Finished ids, and whether the page had given up (a late helper is told so).
  std::unordered_map<std::string, bool> finished_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> finished_order_;
};

}  // namespace kartozweb::relay
