// Unbuffered hand-over queues: Send waits until a consumer has taken the item, so a
// producer can never run ahead of the consumer. Close releases every waiting party.
//
// Thread-safety: any number of senders and receivers, on any threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kartozweb::handover {

// A wake-up flag that a Select waits on while it watches several queues.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  void Wake() {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  }
};

// The part of a queue that does not depend on the item type.
class QueueBase {
 public:
  QueueBase() = default;
  QueueBase(const QueueBase&) = delete;
  QueueBase& operator=(const QueueBase&) = delete;
  virtual ~QueueBase() = default;

  void AddWaiter(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
    if (!waiting_empty_locked()) w->Wake();
  }
  void RemoveWaiter(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

  // Releases every waiting sender (their Send returns false) and every receiver.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    for (Waiter* w : waiters_) w->Wake();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 protected:
  virtual bool waiting_empty_locked() const = 0;
  void WakeAllLocked() {
    cv_.notify_all();
    for (Waiter* w : waiters_) w->Wake();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<Waiter*> waiters_;
};

template <class T>
class Queue final : public QueueBase {
 public:
  // Waits until a receiver takes `item`. Returns false, item dropped, once the queue is closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    Pending pending{std::move(item)};
    senders_.push_back(&pending);
    WakeAllLocked();
    cv_.wait(lock, [&] { return pending.taken || closed_; });
    if (!pending.taken) {
      senders_.erase(std::find(senders_.begin(), senders_.end(), &pending));
      return false;
    }
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and no sender waits.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !senders_.empty() || closed_; });
    if (senders_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Waits for an item until `deadline`; nullopt once the deadline has passed, or the queue is
  // closed and no sender waits. Lets a caller bound its wait without polling.
  template <class Clock, class Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !senders_.empty() || closed_; })) {
      return std::nullopt;
    }
    if (senders_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // How many senders wait at this queue right now (for tests and diagnostics).
  std::size_t WaitingSenders() const {
    std::lock_guard lock(mu_);
    return senders_.size();
  }

  // Takes an item only if a sender is waiting right now.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (senders_.empty()) return std::nullopt;
    return TakeLocked();
  }

 private:
  struct Pending {
    T item;
    bool taken = false;
  };

  T TakeLocked() {
    Pending* p = senders_.front();
    senders_.pop_front();
    T item = std::move(p->item);
    p->taken = true;
    cv_.notify_all();
    return item;
  }
  bool waiting_empty_locked() const override { return senders_.empty(); }

  std::deque<Pending*> senders_;
};

// An item without content, for queues that only signal.
struct Signal {};

}  // namespace kartozweb::handover
