// Aids for the card monitor's tests: receiving with a safety limit, and watching the status
// waits that the monitor makes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>

#include "cardmonitor/state.hpp"
#include "handover/queue.hpp"
#include "tests/pcsc/forwarding_api.hpp"

namespace kartozweb::cardmonitor {

// Readable failure messages for reports.
inline void PrintTo(const Event& event, std::ostream* out) {
  *out << "{" << String(event.state) << ", \"" << event.reader_name << "\"}";
}

}  // namespace kartozweb::cardmonitor

namespace kartozweb::cardmonitor::testing {

// The limit only keeps a broken test from hanging; nothing is measured against it.
inline constexpr auto kPatience = std::chrono::seconds(20);

template <class T>
std::optional<T> ReceiveWithin(handover::Queue<T>& queue,
                               std::chrono::milliseconds limit = kPatience) {
  return queue.ReceiveUntil(std::chrono::steady_clock::now() + limit);
}

// Passes every call on and keeps count of the status waits: how many began, whether one is
// under way, and what the last one returned.
class WaitWatcher : public pcsc::testing::ForwardingApi {
 public:
  using ForwardingApi::ForwardingApi;

  LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                       DWORD count) override {
    {
      std::lock_guard lock(mu_);
      ++began_;
      under_way_ = true;
      cv_.notify_all();
    }
    LONG result = inner_.GetStatusChange(context, timeout, states, count);
    std::lock_guard lock(mu_);
    under_way_ = false;
    ++ended_;
    last_result_ = result;
    cv_.notify_all();
    return result;
  }

  int Began() const {
    std::lock_guard lock(mu_);
    return began_;
  }
  // Waits until the n-th wait has begun and has not returned yet.
  bool WaitUntilUnderWay(int n, std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return began_ >= n && under_way_; });
  }
  // Waits until `n` waits have returned; gives the last one's result.
  std::optional<LONG> WaitUntilEnded(int n, std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return ended_ >= n; })) return std::nullopt;
    return last_result_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int began_ = 0;
  int ended_ = 0;
  bool under_way_ = false;
  LONG last_result_ = SCARD_S_SUCCESS;
};

}  // namespace kartozweb::cardmonitor::testing
