// Waiting on several hand-over queues at once, serving one ready item per call.
//
// Thread-safety: a Select belongs to the one thread that calls ServeOne.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "handover/queue.hpp"

namespace kartozweb::handover {

class Select {
 public:
  // Registers `queue`; ServeOne passes its items to `handler`. The queue must outlive this.
  template <class T, class Handler>
  Select& On(Queue<T>& queue, Handler handler) {
    cases_.push_back(Case{&queue, [&queue, h = std::move(handler)]() mutable {
                            std::optional<T> item = queue.TryReceive();
                            if (!item) return false;
                            h(std::move(*item));
                            return true;
                          }});
    return *this;
  }

  // Waits until one of the queues has an item, takes exactly one and runs its handler.
  // Looking starts after the queue served last, so no queue that stays ready is starved.
  // Returns false, having served nothing, when every queue is closed.
  bool ServeOne() {
    Waiter waiter;
    for (Case& c : cases_) c.queue->AddWaiter(&waiter);
    struct Unregister {
      std::vector<Case>& cases;
      Waiter* waiter;
      ~Unregister() {
        for (Case& c : cases) c.queue->RemoveWaiter(waiter);
      }
    } unregister{cases_, &waiter};

    for (;;) {
      bool all_closed = true;
      for (size_t k = 0; k < cases_.size(); ++k) {
        size_t index = (next_ + k) % cases_.size();
        Case& c = cases_[index];
        if (c.try_serve()) {
          next_ = index + 1;
          return true;
        }
        all_closed = all_closed && c.queue->Closed();
      }
      if (all_closed) return false;
      std::unique_lock lock(waiter.mu);
      waiter.cv.wait(lock, [&] { return waiter.ready; });
      waiter.ready = false;
    }
  }

 private:
  struct Case {
    QueueBase* queue;
    std::function<bool()> try_serve;
  };
  std::vector<Case> cases_;
  size_t next_ = 0;
};

}  // namespace kartozweb::handover
