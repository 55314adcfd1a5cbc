/*
 * Tracks each channel id through its life: new, waiting in active_ with a timer and a count
 * against its source, paired, then remembered in finished_ for a while. Join creates or completes
 * a channel, and the channel reports its end through the callback to Finished, which moves the id
 * on. Check and Join share Meets, so both apply the same rules except during a drain.
 */
#include "relay/registry.hpp"

#include <vector>

namespace kartozweb::relay {

Registry::Registry(boost::asio::any_io_executor executor, RegistrySettings settings,
                   Metrics* metrics)
    : executor_(std::move(executor)), settings_(settings), metrics_(metrics) {}

JoinStatus Registry::Check(const std::string& id, Side side, const std::string& source) {
  return Meets(id, side, source, !draining_);
}

// Old ids are dropped first, so one whose time is up counts as new again. The limits come last
// because they concern new ids: the second end of a waiting channel is admitted even when the
// relay or its source is at the limit.
JoinStatus Registry::Meets(const std::string& id, Side side, const std::string& source,
                           bool new_ids) {
  ForgetOldIds();
  if (shutting_down_) return JoinStatus::ShuttingDown;
  if (auto done = finished_.find(id); done != finished_.end()) {
    return done->second ? JoinStatus::Expired : JoinStatus::Finished;
  }
  auto found = active_.find(id);
  if (found != active_.end())
    return found->second.channel->Has(side) ? JoinStatus::Taken : JoinStatus::Joined;
  // Draining: only the other end of a channel already here is taken; a new id is refused
  // before anything is registered, so that a balancer may send it to another instance.
  if (!new_ids) return JoinStatus::ShuttingDown;
  if (active_.size() >= settings_.max_channels) return JoinStatus::Full;
  auto held = unpaired_.find(source);
  if (held != unpaired_.end() && held->second >= settings_.max_unpaired_per_source)
    return JoinStatus::SourceBusy;
  return JoinStatus::Joined;
}

JoinResult Registry::Join(const std::string& id, Side side, Peer* peer, const std::string& source) {
  // An end whose upgrade began before a drain was admitted then: it is not turned away now.
  JoinStatus status = Meets(id, side, source, true);
  if (status != JoinStatus::Joined) return {status, nullptr};
  auto found = active_.find(id);
  if (found != active_.end()) {
    std::shared_ptr<Channel> channel = found->second.channel;
    // The entry is settled before channel->Join, because a channel that finishes inside that call
    // is erased by Finished and `found` would dangle. Destroying the timer cancels its wait.
    found->second.pair_timer.reset();
    Unwaited(found->second);
    channel->Join(side, peer);
    return {JoinStatus::Joined, channel};
  }
  auto channel = std::make_shared<Channel>(id, settings_.policy, metrics_,
                                           [this](Channel& c) { Finished(c); });
  auto timer = std::make_unique<boost::asio::steady_timer>(executor_, settings_.pair_timeout);
  // A weak pointer, so that a pending wait does not keep a finished channel alive.
  timer->async_wait([weak = std::weak_ptr<Channel>(channel)](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: paired, finished or shutting down
    if (auto c = weak.lock()) c->PairTimeout();
  });
  // Registered and counted before channel->Join, so that Finished would find the entry if the
  // channel ended at once.
  active_.emplace(id, Entry{channel, std::move(timer), source});
  ++unpaired_[source];
  channel->Join(side, peer);
  return {JoinStatus::Joined, channel};
}

void Registry::Finished(const Channel& channel) {
  std::string key = channel.id();  // the channel's own id; the erase below may release it
  bool page_gave_up = channel.page_gave_up();
  // A channel that ends unpaired still holds its source's place and gives it back here; for a
  // paired one this does nothing.
  if (auto found = active_.find(key); found != active_.end()) Unwaited(found->second);
  active_.erase(key);
  finished_.emplace(key, page_gave_up);
  finished_order_.emplace_back(std::chrono::steady_clock::now(), std::move(key));
  if (draining_ && active_.empty() && on_empty_) on_empty_();
}

// Clearing waiting_source makes a second call harmless to the count. Sources that reach zero are
// erased, so the map does not grow with every address seen.
void Registry::Unwaited(Entry& entry) {
  if (entry.waiting_source.empty()) return;
  auto held = unpaired_.find(entry.waiting_source);
  if (held != unpaired_.end() && --held->second == 0) unpaired_.erase(held);
  entry.waiting_source.clear();
}

void Registry::ForgetOldIds() {
  auto now = std::chrono::steady_clock::now();
  // Ids are appended in order of finishing, so the first one still young enough ends the search.
  while (!finished_order_.empty() &&
         now - finished_order_.front().first >= settings_.remember_finished) {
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
  channels.reserve(active_.size());
  // Collected first, since a channel that finishes during Shutdown is erased from active_, which
  // would break a loop over the map.
  for (auto& [id, entry] : active_) channels.push_back(entry.channel);
  for (auto& channel : channels) channel->Shutdown();
}

}  // namespace kartozweb::relay
