// Unbuffered hand-over queues: Send waits until a consumer has taken the item, so a
// producer can never run ahead of the consumer. Offer is the same hand-over for a producer
// that must not wait (an event loop): it learns by a callback when its item was taken, and
// produces nothing more until then. Close releases every waiting party.
//
// Thread-safety: any number of senders and receivers, on any threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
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

// Told whether an offered item was taken (true) or the queue closed first (false).
using Taken = std::function<void(bool taken)>;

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

  // Releases every waiting sender (their Send returns false, offers are told false) and
  // every receiver.
  void Close() {
    std::vector<Taken> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped = DropOffersLocked();
      cv_.notify_all();
      for (Waiter* w : waiters_) w->Wake();
    }
    for (Taken& told : dropped) told(false);
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 protected:
  virtual bool waiting_empty_locked() const = 0;
  virtual std::vector<Taken> DropOffersLocked() = 0;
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
    Pending pending{std::move(item), false, {}};
    senders_.push_back(&pending);
    WakeAllLocked();
    cv_.wait(lock, [&] { return pending.taken || closed_; });
    if (!pending.taken) {
      senders_.erase(std::find(senders_.begin(), senders_.end(), &pending));
      return false;
    }
    return true;
  }

  // Puts `item` up for a receiver and returns at once; `taken` is called once, with true on
  // the receiver's thread when it has taken the item, or with false when the queue is or
  // becomes closed first (on the closing thread, or here). It runs outside the queue's lock.
  void Offer(T item, Taken taken) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        Pending& pending = offers_.emplace_back(Pending{std::move(item), false, std::move(taken)});
        senders_.push_back(&pending);
        WakeAllLocked();
        return;
      }
    }
    taken(false);
  }

  // Waits for an item; nullopt once the queue is closed and no sender waits.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !senders_.empty() || closed_; });
    if (senders_.empty()) return std::nullopt;
    return TakeAndTell(lock);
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
    return TakeAndTell(lock);
  }

  // How many senders wait at this queue right now (for tests and diagnostics).
  std::size_t WaitingSenders() const {
    std::lock_guard lock(mu_);
    return senders_.size();
  }

  // Takes an item only if a sender is waiting right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    if (senders_.empty()) return std::nullopt;
    return TakeAndTell(lock);
  }

 private:
  struct Pending {
    T item;
    bool taken = false;
    Taken told;  // set for an offer, which the queue owns
  };

  // Takes the first waiting item; an offer's producer is told after the lock is released.
  T TakeAndTell(std::unique_lock<std::mutex>& lock) {
    Pending* p = senders_.front();
    senders_.pop_front();
    T item = std::move(p->item);
    p->taken = true;
    if (!p->told) {
      cv_.notify_all();
      return item;
    }
    Taken told = std::move(p->told);
    offers_.remove_if([p](const Pending& offer) { return &offer == p; });
    lock.unlock();
    told(true);
    return item;
  }
  bool waiting_empty_locked() const override { return senders_.empty(); }
  std::vector<Taken> DropOffersLocked() override {
    std::vector<Taken> dropped;
    for (Pending& offer : offers_) {
      senders_.erase(std::find(senders_.begin(), senders_.end(), &offer));
      dropped.push_back(std::move(offer.told));
    }
    offers_.clear();
    return dropped;
  }

  std::deque<Pending*> senders_;  // in arrival order: waiting Sends and offers alike
  std::list<Pending> offers_;     // the offers' items, owned here until taken or dropped
};

// An item without content, for queues that only signal.
struct Signal {};

}  // namespace kartozweb::handover
