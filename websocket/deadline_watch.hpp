// The deadlines of a connection driven by its event loop, on one timer (internal to the
// package). Setting or clearing a deadline costs no system call: the timer, armed for the
// earliest deadline, is left running when an operation ends early, and when it fires it
// looks at what is still pending, tells of each deadline that has passed and re-arms for
// the next, if any. So a connection busy with many short reads and writes re-arms it about
// once per limit, not twice per message, and an idle one with no deadline pending sleeps.
//
// Threads: every call on the thread that runs the event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace kartozweb::websocket::detail {

class DeadlineWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum Kind : std::size_t { Read, Write, KindCount };

  DeadlineWatch(const boost::asio::any_io_executor& executor, std::function<void(Kind)> expired)
      : timer_(executor), expired_(std::move(expired)) {
    deadlines_.fill(kNone);
  }

  // The timer is touched only when it would fire after `at`.
  void Set(Kind kind, Clock::time_point at) {
    deadlines_[kind] = at;
    if (at < armed_for_) Arm(at);
  }
  void Clear(Kind kind) { deadlines_[kind] = kNone; }

 private:
  static constexpr Clock::time_point kNone = Clock::time_point::max();

  void Arm(Clock::time_point at) {
    armed_for_ = at;
    // Replacing the expiry cancels the earlier wait, whose handler then does nothing.
    timer_.expires_at(at);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Fired();
    });
  }

  void Fired() {
    armed_for_ = kNone;
    const Clock::time_point now = Clock::now();
    for (std::size_t kind = 0; kind < KindCount; ++kind) {
      if (deadlines_[kind] <= now) {
        deadlines_[kind] = kNone;
        expired_(static_cast<Kind>(kind));
      }
    }
    Clock::time_point next = *std::min_element(deadlines_.begin(), deadlines_.end());
    if (next != kNone) Arm(next);
  }

  boost::asio::steady_timer timer_;
  std::function<void(Kind)> expired_;
  std::array<Clock::time_point, KindCount> deadlines_;
  Clock::time_point armed_for_ = kNone;
};

}  // namespace kartozweb::websocket::detail
