#include "relay/registry.hpp"

#include <vector>

namespace kartozweb::relay {

Registry::Registry(boost::asio::any_io_executor executor, RegistrySettings settings, Metrics* metrics)
    : executor_(std::move(executor)), settings_(settings), metrics_(metrics) {}

JoinResult Registry::Join(const std::string& id, Side side, Peer* peer) {
  ForgetOldIds();
  if (shutting_down_) return {JoinStatus::ShuttingDown, nullptr};
  if (finished_.contains(id)) return {JoinStatus::Finished, nullptr};
  auto found = active_.find(id);
  if (found != active_.end()) {
    std::shared_ptr<Channel> channel = found->second.channel;
    if (channel->Has(side)) return {JoinStatus::Taken, nullptr};
    found->second.pair_timer.reset();
    channel->Join(side, peer);
    return {JoinStatus::Joined, channel};
  }
  // Refused before anything is registered, so that a balancer may send the same request to
  // another instance.
  if (draining_) return {JoinStatus::ShuttingDown, nullptr};
  if (active_.size() >= settings_.max_channels) return {JoinStatus::Full, nullptr};
  auto channel = std::make_shared<Channel>(id, settings_.policy, metrics_, [this](Channel& c) { Finished(c.id()); });
  auto timer = std::make_unique<boost::asio::steady_timer>(executor_, settings_.pair_timeout);
  timer->async_wait([weak = std::weak_ptr<Channel>(channel)](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: paired, finished or shutting down
    if (auto c = weak.lock()) c->PairTimeout();
  });
  active_.emplace(id, Entry{channel, std::move(timer)});
  channel->Join(side, peer);
  return {JoinStatus::Joined, channel};
}

void Registry::Finished(const std::string& id) {
  std::string key = id;  // `id` belongs to the channel the erase below may release
  active_.erase(key);
  finished_.insert(key);
  finished_order_.emplace_back(std::chrono::steady_clock::now(), std::move(key));
  if (draining_ && active_.empty() && on_empty_) on_empty_();
}

void Registry::ForgetOldIds() {
  auto now = std::chrono::steady_clock::now();
  while (!finished_order_.empty() && now - finished_order_.front().first >= settings_.remember_finished) {
    finished_.erase(finished_order_.front().second);
    finished_order_.pop_front();
  }
}

void Registry::StartDrain(std::function<void()> on_empty) {
  draining_ = true;
  on_empty_ = std::move(on_empty);
}

void Registry::Shutdown() {
  shutting_down_ = true;
  on_empty_ = nullptr;
  std::vector<std::shared_ptr<Channel>> channels;
  for (auto& [id, entry] : active_) channels.push_back(entry.channel);
  for (auto& channel : channels) channel->Shutdown();
}

}  // namespace kartozweb::relay
