// One channel: a page and a helper paired by id. The channel decides what each end is sent
// and when each is closed; its peers do the socket work. Everything runs on the relay's one
// event-loop thread.
//
//   waiting ──(other end joins)──> paired ──(an end leaves, misbehaves, shutdown)──> finished
//      └────────(pair timeout, an end leaves, shutdown)──────────────────────────────┘
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "relay/metrics.hpp"
#include "relay/peer.hpp"
#include "relay/policy.hpp"
#include "relay/route.hpp"

namespace kartozweb::relay {

// Bounds on what waits in the relay: per socket, the send queue; per end before pairing,
// what it sent. When a bound is reached the relay stops reading the sending end.
inline constexpr std::size_t kMaxQueuedMessages = 16;
inline constexpr std::size_t kMaxHeldMessages = 16;
inline constexpr std::size_t kMaxHeldBytes = std::size_t{64} * 1024;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using Clock = std::chrono::steady_clock;
  using FinishedFn = std::function<void(Channel&)>;

  Channel(std::string id, const EndpointPolicy* policy, Metrics* metrics, FinishedFn on_finished);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& id() const { return id_; }
  bool Has(Side side) const { return joined_[Index(side)]; }
  bool paired() const { return state_ == State::Paired; }
  bool finished() const { return state_ == State::Finished; }
  // The page came and the channel ended without pairing: the page's wait is over, and a
  // helper that comes later is too late.
  bool page_gave_up() const { return Has(Side::Page) && !was_paired_; }

  // The registry has checked that `side` is free; pairs when the other end is there.
  void Join(Side side, Peer* peer);
  // The peer object is going away: forget it, nothing else.
  void Detach(Side side);

  // A complete text message from `from`.
  void Received(Side from, std::string message);
  // Whether `side` may read its next message now.
  bool MayRead(Side side) const;
  // `side` finished writing a message: the other end may read again.
  void Drained(Side side);
  // `side`'s connection ended (close frame, drop, error, timeout).
  void Left(Side side);
  // `side` sent a binary message or one over its size limit; its socket is already being
  // closed with the matching code.
  void Violation(Side side, CloseReason reason);
  void PairTimeout();
  void Shutdown();

 private:
  enum class State { Waiting, Paired, Finished };
  static std::size_t Index(Side side) { return static_cast<std::size_t>(side); }
  Peer* peer(Side side) const { return peers_[Index(side)]; }

  void Pair();
  void Forward(Side from, std::string message);
  // The page is gone or refused: the helper hears DISCONNECTED and is closed.
  void EndByPage(CloseReason reason, std::uint16_t page_code);
  // The helper is gone or refused: the page is closed with "helper gone".
  void EndByHelper(CloseReason reason, std::uint16_t helper_code);
  void Finish(CloseReason reason);
  void CloseSide(Side side, std::uint16_t code);

  const std::string id_;
  const EndpointPolicy* policy_;
  Metrics* metrics_;
  FinishedFn on_finished_;
  State state_ = State::Waiting;
  bool was_paired_ = false;
  std::array<bool, 2> joined_{};
  std::array<Peer*, 2> peers_{};
  std::array<std::deque<std::string>, 2> held_;
  std::array<std::size_t, 2> held_bytes_{};
  std::uint64_t forwarded_ = 0;
  Clock::time_point started_ = Clock::now();
};

}  // namespace kartozweb::relay
