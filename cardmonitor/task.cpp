#include "cardmonitor/task.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "cardmonitor/errors.hpp"
#include "cardmonitor/priority.hpp"
#include "cardmonitor/records.hpp"
#include "logging/logger.hpp"
#include "pcsc/errors.hpp"

namespace kartozweb::cardmonitor {

std::chrono::milliseconds FailurePause(int failures_in_a_row) {
  if (failures_in_a_row < kFailuresBeforePause) return std::chrono::milliseconds(0);
  int shift = std::min(failures_in_a_row - kFailuresBeforePause, 5);
  return std::min(std::chrono::milliseconds(50) * (1 << shift), std::chrono::milliseconds(1000));
}

namespace {

using pcsc::Code;

// The client library reports a security violation ("Access denied.") when the service
// resets the connection, which is what a service killed in the middle of a call looks
// like; on a context that is already established, access is not refused otherwise.
bool ServiceGone(const std::error_code& ec) {
  return ec == Code::NoService || ec == Code::CommError || ec == Code::SecurityViolation;
}

bool ToleratedWaitFailure(const std::error_code& ec) {
  return ec == Code::Cancelled || ec == Code::ReaderUnavailable || ec == Code::UnknownReader;
}

// The listing, or the error to report.
Expected<std::vector<std::string>> ListReaders(const pcsc::Context& ctx) {
  Expected<std::vector<std::string>> names = ctx.ListReaders();
  if (names) return names;
  if (names.error() == Code::NoReadersAvailable) return std::vector<std::string>{};
  if (ServiceGone(names.error())) return Fail(Error::ServiceUnavailable);
  logging::Log("cardmonitor: failed to list readers: ", names.error());
  return Fail(Error::Unknown);
}

// One status wait over all records. Event states change only on success.
std::error_code WaitForChange(const pcsc::Context& ctx, std::vector<ReaderRecord>& records) {
  std::vector<SCARD_READERSTATE> states(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    states[i].szReader = records[i].name.c_str();
    states[i].dwCurrentState = records[i].current_state;
    states[i].dwEventState = records[i].event_state;
    states[i].cbAtr = records[i].atr_length;
    std::copy(records[i].atr.begin(), records[i].atr.end(), states[i].rgbAtr);
  }
  std::error_code ec = ctx.GetStatusChange(states);
  if (ec) return ec;
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].event_state = static_cast<std::uint32_t>(states[i].dwEventState);
    records[i].atr_length = static_cast<std::uint32_t>(
        std::min<DWORD>(states[i].cbAtr, static_cast<DWORD>(records[i].atr.size())));
    std::copy(states[i].rgbAtr, states[i].rgbAtr + records[i].atr.size(), records[i].atr.begin());
    records[i].reported = true;
  }
  return {};
}

// The error for a failed wait, or none when the pass may go on.
std::error_code ClassifyWaitFailure(const std::error_code& ec) {
  if (!ec || ToleratedWaitFailure(ec)) return {};
  if (ServiceGone(ec)) return Error::ServiceUnavailable;
  logging::Log("cardmonitor: failed to get status change: ", ec);
  return Error::Unknown;
}

// Sends the pair if it changed; false when the queue was closed under the send.
bool Report(TaskState& s, const std::vector<ReaderRecord>& records) {
  Event now = extractCurrentState(std::span(records).subspan(1));
  if (now.state == s.state && now.reader_name == s.reader_name) return true;
  s.state = now.state;
  s.reader_name = now.reader_name;
  return s.events.Send(std::move(now));
}

void Finish(TaskState& s) {
  std::lock_guard lock(s.mu);
  s.ended = true;
  if (s.abandoned) {
    if (std::error_code ec = s.ctx.Release()) {
      logging::Log("cardmonitor: failed to release context: ", ec, "; ignoring");
    }
  }
  s.cv.notify_all();
}

void RunPasses(TaskState& s) {
  std::vector<ReaderRecord> records = InitialRecords();
  int failures_in_a_row = 0;
  while (!s.Quitting()) {
    Expected<std::vector<std::string>> listed = ListReaders(s.ctx);
    if (!listed) {
      s.errors.Send(listed.error());
      return;
    }
    MergeReaders(records, *listed);
    std::error_code waited = WaitForChange(s.ctx, records);
    if (std::error_code fatal = ClassifyWaitFailure(waited)) {
      s.errors.Send(fatal);
      return;
    }
    PruneRecords(records);
    AdoptEventStates(records);
    failures_in_a_row = waited ? failures_in_a_row + 1 : 0;
    if (failures_in_a_row == kFailuresBeforePause) {
      logging::Log("cardmonitor: status wait keeps failing: ", waited,
                   "; pausing between attempts");
    }
    std::chrono::milliseconds pause = FailurePause(failures_in_a_row);
    if (pause.count() > 0 && !s.PauseUnlessQuitting(pause)) return;
    // After a failed wait a reader new to this pass has no state yet; reporting it would
    // show "no card" for a card that is in fact there. The next wait returns at once for
    // it (its current state is unaware), and the report follows that.
    if (waited && AnyUnreported(records)) continue;
    if (!Report(s, records)) return;
  }
}

}  // namespace

bool TaskState::Quitting() {
  std::lock_guard lock(mu);
  return quit;
}

bool TaskState::PauseUnlessQuitting(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, pause, [&] { return quit; });
}

void RunTask(const std::shared_ptr<TaskState>& shared) {
  RunPasses(*shared);
  Finish(*shared);
}

}  // namespace kartozweb::cardmonitor
