/*
 * Plays the smart-card service from a list of readers held in memory. A service call takes the
 * lock, records what a test may ask about and goes through Enter, which runs the hook, counts the
 * call and may supply a code that ends it there; otherwise the readers decide the answer. One
 * mutex and one condition variable serve both sides: setters bump the wake-up count to rouse a
 * sleeping status wait, and calls notify tests waiting for them. Hooks and the transmit handler
 * run unlocked, so they may call the fake themselves.
 */
#include "tests/pcsc/fake_api.hpp"

#include <algorithm>
#include <cstring>

namespace kartozweb::pcsc::testing {
namespace {

// The enumerators run from 0 to 7 and index arrays of kOps entries, so a new Op needs kOps raised
// with it.
std::size_t Index(FakeApi::Op op) { return static_cast<std::size_t>(op); }

// The low 16 bits hold flags, the high 16 a counter. The changed flag describes an answer and not
// a state, so it is left out of comparisons: 0xFFFF without 0x0002 is 0xFFFD.
constexpr DWORD kFlagsMask = 0xFFFF & ~static_cast<DWORD>(SCARD_STATE_CHANGED);

}  // namespace

void FakeApi::SetReaders(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  std::vector<Reader> readers;
  for (const std::string& name : names) {
    // Looked up before the list is replaced, so a reader that stays keeps its counter as well as
    // its card. One that left and comes back in a later call starts at 0 without a card.
    const Reader* old = FindLocked(name);
    readers.push_back(old != nullptr ? *old : Reader{name});
  }
  readers_ = std::move(readers);
  ++readers_version_;
  ++wakeups_;
  cv_.notify_all();
}

void FakeApi::SetCard(const std::string& reader, bool present) {
  std::lock_guard lock(mu_);
  for (Reader& r : readers_) {
    if (r.name == reader) {
      r.present = present;
      // Bumped even if presence stays the same, so a card swapped between two looks still shows as
      // a change.
      ++r.counter;
    }
  }
  ++wakeups_;
  cv_.notify_all();
}

void FakeApi::Script(Op op, std::vector<LONG> codes) {
  std::lock_guard lock(mu_);
  // Appended behind codes not yet used, so a second script continues the first.
  scripted_[Index(op)].insert(scripted_[Index(op)].end(), codes.begin(), codes.end());
}

void FakeApi::Always(Op op, LONG code) {
  std::lock_guard lock(mu_);
  always_[Index(op)] = code == SCARD_S_SUCCESS ? std::nullopt : std::optional<LONG>(code);
}

void FakeApi::SetHook(Op op, std::function<void(int)> hook) {
  std::lock_guard lock(mu_);
  hooks_[Index(op)] = std::move(hook);
}

void FakeApi::SetTransmitHandler(TransmitHandler handler) {
  std::lock_guard lock(mu_);
  // A new object, not an assignment into the old one: a Transmit already under way keeps the
  // handler it started with.
  transmit_ = std::make_shared<TransmitHandler>(std::move(handler));
}

int FakeApi::Calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[Index(op)];
}

bool FakeApi::WaitForCalls(Op op, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_[Index(op)] >= n; });
}

bool FakeApi::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool FakeApi::WaitUntilWaiting(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_; });
}

void FakeApi::Wake() {
  std::lock_guard lock(mu_);
  ++wakeups_;
  cv_.notify_all();
}

FakeApi::Arguments FakeApi::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::vector<Bytes> FakeApi::Transmitted() const {
  std::lock_guard lock(mu_);
  return transmitted_;
}

std::optional<LONG> FakeApi::Enter(Op op, std::unique_lock<std::mutex>& lock) {
  // Copied because SetHook may replace the original while the lock is dropped.
  std::function<void(int)> hook = hooks_[Index(op)];
  int call = calls_[Index(op)] + 1;
  if (hook) {
    lock.unlock();
    hook(call);
    lock.lock();
  }
  // Counted after the hook, so with a single caller, Calls asked from inside the first call's hook
  // still gives 0.
  ++calls_[Index(op)];
  cv_.notify_all();
  std::deque<LONG>& scripted = scripted_[Index(op)];
  if (!scripted.empty()) {
    LONG code = scripted.front();
    scripted.pop_front();
    // A scripted success is used up and also passes over the code set by Always.
    if (code == SCARD_S_SUCCESS) return std::nullopt;
    return code;
  }
  return always_[Index(op)];
}

// The pointer leads into readers_, so it is good only while the lock is held and the list is not
// replaced.
const FakeApi::Reader* FakeApi::FindLocked(const std::string& name) const {
  auto it = std::find_if(readers_.begin(), readers_.end(),
                         [&](const Reader& r) { return r.name == name; });
  return it == readers_.end() ? nullptr : &*it;
}

bool FakeApi::FillEventStatesLocked(SCARD_READERSTATE* states, DWORD count) const {
  bool changed = false;
  for (DWORD i = 0; i < count; ++i) {
    SCARD_READERSTATE& s = states[i];
    // An ignored record is left as it is and cannot end the wait.
    if (s.dwCurrentState & SCARD_STATE_IGNORE) continue;
    DWORD event = 0;
    if (std::strcmp(s.szReader, kPnpNotification) == 0) {
      // The version sits where a reader's counter would: after a third SetReaders the event is
      // 0x00030000, which differs from a record still holding 0x00020000.
      event = readers_version_ << 16;
    } else {
      const Reader* r = FindLocked(s.szReader);
      if (r == nullptr) {
        event = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;  // detached during the wait
      } else {
        // A card present with counter 2 gives 0x00020020. A caller that hands this back sleeps
        // until the flags or the counter move.
        event = (r->present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY) | (r->counter << 16);
        s.cbAtr = r->present ? 4 : 0;
        if (r->present) std::memcpy(s.rgbAtr, "\x3B\x02\x14\x50", 4);
      }
    }
    bool differs =
        (event & (kFlagsMask | 0xFFFF0000)) != (s.dwCurrentState & (kFlagsMask | 0xFFFF0000));
    s.dwEventState = event | (differs ? SCARD_STATE_CHANGED : 0);
    // The loop goes on after a difference, because a successful wait fills the later records too.
    changed = changed || differs;
  }
  return changed;
}

LONG FakeApi::EstablishContext(DWORD scope, SCARDCONTEXT* context) {
  std::unique_lock lock(mu_);
  last_.scope = scope;
  if (auto code = Enter(Op::Establish, lock)) return *code;
  *context = ++next_handle_;
  return SCARD_S_SUCCESS;
}

LONG FakeApi::ReleaseContext(SCARDCONTEXT) {
  std::unique_lock lock(mu_);
  if (auto code = Enter(Op::Release, lock)) return *code;
  return SCARD_S_SUCCESS;
}

LONG FakeApi::ListReaders(SCARDCONTEXT, const char*, char* readers, DWORD* readers_length) {
  std::unique_lock lock(mu_);
  if (auto code = Enter(Op::List, lock)) return *code;
  if (readers_.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  // Each name ends in a null and one more null ends the list: "A" and "B" take 2 + 2 + 1 = 5
  // bytes.
  std::string multi;
  for (const Reader& r : readers_) multi.append(r.name).push_back('\0');
  multi.push_back('\0');
  DWORD needed = static_cast<DWORD>(multi.size());
  // A null buffer asks for the size only. If the buffer is too small the length stays as passed
  // in, so the caller must ask for the size again.
  if (readers != nullptr) {
    if (*readers_length < needed) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(readers, multi.data(), needed);
  }
  *readers_length = needed;
  return SCARD_S_SUCCESS;
}

LONG FakeApi::GetStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
  std::unique_lock lock(mu_);
  last_.timeout = timeout;
  last_.wait_names.clear();
  for (DWORD i = 0; i < count; ++i) last_.wait_names.emplace_back(states[i].szReader);
  if (auto code = Enter(Op::Wait, lock)) return *code;
  for (DWORD i = 0; i < count; ++i) {
    if (std::strcmp(states[i].szReader, kPnpNotification) != 0 &&
        FindLocked(states[i].szReader) == nullptr) {
      return SCARD_E_UNKNOWN_READER;
    }
  }
  for (;;) {
    if (FillEventStatesLocked(states, count)) return SCARD_S_SUCCESS;
    // Read under the same lock as the look at the readers, so a change made from here on moves the
    // count past this value and cannot be missed. A wake-up that changed nothing leads to another
    // look and more sleep.
    std::uint64_t seen = wakeups_;
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return wakeups_ != seen || cancel_pending_; });
    waiting_ = false;
    // Checked before the readers, so a cancel wins over a change that arrived with it. Clearing
    // the flag keeps it from ending the next wait.
    if (cancel_pending_) {
      cancel_pending_ = false;
      return SCARD_E_CANCELLED;
    }
  }
}

LONG FakeApi::Cancel(SCARDCONTEXT) {
  std::unique_lock lock(mu_);
  if (auto code = Enter(Op::Cancel, lock)) return *code;
  // Without this check a cancel with no wait asleep would stay pending and end a later one.
  if (waiting_) {
    cancel_pending_ = true;
    cv_.notify_all();
  }
  return SCARD_S_SUCCESS;
}

LONG FakeApi::Connect(SCARDCONTEXT, const char* reader, DWORD share_mode, DWORD preferred_protocols,
                      SCARDHANDLE* card, DWORD* active_protocol) {
  std::unique_lock lock(mu_);
  last_.reader = reader;
  last_.share_mode = share_mode;
  last_.protocols = preferred_protocols;
  if (auto code = Enter(Op::Connect, lock)) return *code;
  const Reader* r = FindLocked(reader);
  if (r == nullptr) return SCARD_E_UNKNOWN_READER;
  if (!r->present) return SCARD_E_NO_SMARTCARD;
  *card = ++next_handle_;
  *active_protocol = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}

LONG FakeApi::Transmit(SCARDHANDLE, const SCARD_IO_REQUEST* send_pci, const BYTE* send,
                       DWORD send_length, SCARD_IO_REQUEST*, BYTE* receive, DWORD* receive_length) {
  std::unique_lock lock(mu_);
  last_.send_pci = *send_pci;
  last_.send = send;
  last_.send_length = send_length;
  last_.receive_capacity = *receive_length;
  // The bytes are copied, and before Enter, so Transmitted also shows commands that a scripted
  // code made fail, even once the caller's buffer is gone.
  Bytes command(send, send + send_length);
  transmitted_.push_back(command);
  if (auto code = Enter(Op::Transmit, lock)) return *code;
  // Called through the shared pointer, not a copy, so a handler's own state carries over
  // from call to call.
  std::shared_ptr<TransmitHandler> handler = transmit_;
  lock.unlock();
  // The answer when no handler is set or the handler leaves the response alone: the status word
  // 9000, success.
  Bytes response{0x90, 0x00};
  LONG code = handler && *handler ? (*handler)(command, response) : SCARD_S_SUCCESS;
  if (code != SCARD_S_SUCCESS) return code;
  if (response.size() > *receive_length) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(response.begin(), response.end(), receive);
  *receive_length = static_cast<DWORD>(response.size());
  return SCARD_S_SUCCESS;
}

LONG FakeApi::Disconnect(SCARDHANDLE, DWORD disposition) {
  std::unique_lock lock(mu_);
  last_.disposition = disposition;
  if (auto code = Enter(Op::Disconnect, lock)) return *code;
  return SCARD_S_SUCCESS;
}

}  // namespace kartozweb::pcsc::testing
