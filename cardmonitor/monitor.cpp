/*
 * Owns the life of the background task: establishes the context, starts the thread, wakes it to
 * quit and decides who releases the context. Monitor and task share one TaskState, whose mutex
 * guards the quit, ended and abandoned flags. Destroy runs the shutdown in a fixed order: stop,
 * close the queues, wait, release.
 */
#include "cardmonitor/monitor.hpp"

#include <chrono>

#include "cardmonitor/task.hpp"
#include "logging/logger.hpp"
#include "threads/name.hpp"

namespace kartozweb::cardmonitor {
namespace {

constexpr auto kTaskEndLimit = std::chrono::seconds(2);
constexpr auto kCancelRepeat = std::chrono::milliseconds(100);

}  // namespace

Expected<std::unique_ptr<Monitor>> Monitor::New(pcsc::Api& api) {
  Expected<pcsc::Context> ctx = pcsc::Context::Establish(api);
  if (!ctx) return Fail(ctx.error());
  auto shared = std::make_shared<TaskState>(std::move(*ctx));
  return std::unique_ptr<Monitor>(new Monitor(std::move(shared)));
}

Monitor::Monitor(std::shared_ptr<TaskState> shared) : shared_(std::move(shared)) {}

Monitor::~Monitor() { Destroy(); }

handover::Queue<Event>& Monitor::Events() { return shared_->events; }

handover::Queue<std::error_code>& Monitor::Errors() { return shared_->errors; }

void Monitor::Start() {
  if (started_ || destroyed_) return;
  started_ = true;
  try {
    // The thread holds its own reference to the state and not this, so a detached task can outlive
    // the Monitor.
    task_ = std::thread([shared = shared_] {
      threads::NameThisThread("card monitor");
      RunTask(shared);
    });
  } catch (const std::system_error& e) {
    logging::Fatal("cardmonitor: cannot start background task: ", e.what());
  }
}

void Monitor::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(shared_->mu);
    // Set before the cancel, so that a task woken by it finds quit set at its next check.
    shared_->quit = true;
  }
  shared_->cv.notify_all();
  if (std::error_code ec = shared_->ctx.Cancel()) {
    logging::Log("cardmonitor: failed to cancel context: ", ec, "; ignoring");
  }
}

void Monitor::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  Stop();
  // A cancel does not wake a task blocked in a send; closing the queues does, so it must come
  // before the wait.
  shared_->events.Close();
  shared_->errors.Close();
  if (task_.joinable()) {
    if (!AwaitTaskEnd()) {
      logging::Log("cardmonitor: background task did not end; leaving it behind");
      task_.detach();
      return;
    }
    task_.join();
  }
  ReleaseContext();
}

// Waits for the task to end, at most kTaskEndLimit. A cancel finds nothing to end when it
// comes between the task's quit check and the start of its wait, so it is repeated.
bool Monitor::AwaitTaskEnd() {
  auto deadline = std::chrono::steady_clock::now() + kTaskEndLimit;
  std::unique_lock lock(shared_->mu);
  while (!shared_->ended) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Set under the lock that Finish takes, so exactly one side releases the context: the task
      // if it ends later, otherwise Destroy.
      shared_->abandoned = true;
      return false;
    }
    if (shared_->cv.wait_for(lock, kCancelRepeat, [&] { return shared_->ended; })) break;
    // Finish needs this mutex to set ended, so it is not held during the cancel.
    lock.unlock();
    (void)shared_->ctx.Cancel();
    lock.lock();
  }
  return true;
}

void Monitor::ReleaseContext() {
  if (std::error_code ec = shared_->ctx.Release()) {
    logging::Log("cardmonitor: failed to release context: ", ec, "; ignoring");
  }
}

}  // namespace kartozweb::cardmonitor
