// The card monitor: watches every reader through a smart-card context of its own, chooses
// the preferred reader and reports (state, reader name) on Events each time that pair
// changes. It never connects to a card.
//
// Threads: New, Start, Stop, Destroy and the destructor belong to the owning thread (the
// main thread). Events() and Errors() are received from by the consumer, on any thread.
// The background task started by Start is the only one that touches the reader records
// and the last report. The task sleeps in the service's status wait, which has no timeout,
// and in the unbuffered sends; it never polls.
#pragma once

#include <memory>
#include <system_error>
#include <thread>

#include "cardmonitor/errors.hpp"
#include "cardmonitor/state.hpp"
#include "errors/expected.hpp"
#include "handover/queue.hpp"
#include "pcsc/api.hpp"

namespace kartozweb::cardmonitor {

struct TaskState;

class Monitor {
 public:
  // Establishes the monitor's context; the service's own error if that fails. Watches
  // nothing until Start. `api` must outlive the monitor and any task it leaves behind.
  static Expected<std::unique_ptr<Monitor>> New(pcsc::Api& api = pcsc::RealApi());

  ~Monitor();  // Destroy()
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the background task; the first report follows at once. A monitor runs once:
  // later calls, also after Stop, do nothing.
  void Start();

  // Tells the task to end and cancels a wait in progress. A pass that the cancel cut
  // short may still report before the task ends. Does nothing before Start or a second
  // time. A failed cancel is logged and otherwise ignored.
  void Stop();

  // Stop, close both queues (a send in progress gives up), wait for the task to end, then
  // release the context. Nothing of the monitor runs after it returns, except when the
  // task cannot be woken: then it gives up after two seconds, logs it and leaves the task
  // to release the context when it ends. A second call does nothing.
  void Destroy();

  // Reports, each taken by the consumer before the task goes on.
  handover::Queue<Event>& Events();
  // At most one of Error::ServiceUnavailable and Error::Unknown; the task has ended after it.
  handover::Queue<std::error_code>& Errors();

 private:
  explicit Monitor(std::shared_ptr<TaskState> shared);
  bool AwaitTaskEnd();
  void ReleaseContext();

  std::shared_ptr<TaskState> shared_;
  std::thread task_;
  bool started_ = false;
  bool stopped_ = false;
  bool destroyed_ = false;
};

}  // namespace kartozweb::cardmonitor
