// The card monitor's background task and everything it touches. The Monitor and the task
// share this state, so a task that Destroy had to leave behind still owns what it uses and
// releases the context itself when it finally ends.
//
// Internal to the card monitor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "cardmonitor/state.hpp"
#include "handover/queue.hpp"
#include "pcsc/context.hpp"

namespace kartozweb::cardmonitor {

struct TaskState {
  explicit TaskState(pcsc::Context context) : ctx(std::move(context)) {}

  // Cancel from the owning thread while the task waits on it; released by the owner after
  // the task ended, or by the task itself once abandoned.
  pcsc::Context ctx;
  handover::Queue<Event> events;
  handover::Queue<std::error_code> errors;

  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;       // guarded by mu: set by Stop, read at the start of every pass
  bool ended = false;      // guarded by mu: the task has returned from its last call
  bool abandoned = false;  // guarded by mu: nobody waits for the task any more

  // Task only: the last report.
  State state = State::Initial;
  std::string reader_name;

  bool Quitting();
  // Sleeps for `pause` unless quit is or becomes set; returns false when quitting.
  bool PauseUnlessQuitting(std::chrono::milliseconds pause);
};

// A wait that fails at once, pass after pass, would make the task a busy loop. Two
// failures in a row are normal (the placeholder, then a reader that went away between
// listing and waiting); from the third on the task pauses before the next pass, longer
// each time up to a second. Successful waits never pause.
inline constexpr int kFailuresBeforePause = 3;
std::chrono::milliseconds FailurePause(int failures_in_a_row);

// The task's body: passes of listing, merging, waiting, pruning and reporting until quit,
// a closed queue or a failure that it reports on Errors.
void RunTask(const std::shared_ptr<TaskState>& shared);

}  // namespace kartozweb::cardmonitor
