// A stand-in for the smart-card service in unit tests. Readers and cards are plain data; a
// status wait sleeps like the real one until a state differs, a Cancel arrives or the world
// changes; and any call can be made to return any code.
//
// Like the service this fake stands in for, a status wait naming a reader that is not
// attached fails at once with SCARD_E_UNKNOWN_READER and copies nothing back, a reader
// detached during a wait comes back as unknown and unavailable, and a Cancel with no wait
// in progress succeeds and does nothing.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pcsc/api.hpp"
#include "textform/bytes.hpp"

namespace kartozweb::pcsc::testing {

class FakeApi final : public Api {
 public:
  enum class Op { Establish, Release, List, Wait, Cancel, Connect, Transmit, Disconnect };

  // The attached readers, in listing order. Card presence is kept for names that stay.
  void SetReaders(const std::vector<std::string>& names);
  void SetCard(const std::string& reader, bool present);

  // The next calls of `op` return these codes, in order, instead of consulting the world;
  // a scripted status wait returns at once and copies nothing back. SCARD_S_SUCCESS in the
  // script lets that call consult the world as usual.
  void Script(Op op, std::vector<LONG> codes);
  // Every later call of `op` returns `code`, until called again with SCARD_S_SUCCESS.
  void Always(Op op, LONG code);

  // Runs before each call of `op`, outside the fake's lock, with the call's number (1 for
  // the first), so a test can change the world between two calls.
  void SetHook(Op op, std::function<void(int call)> hook);

  // Answers Transmit: the code to return and the response to copy out.
  using TransmitHandler = std::function<LONG(const Bytes& command, Bytes& response)>;
  void SetTransmitHandler(TransmitHandler handler);

  int Calls(Op op) const;
  bool WaitForCalls(Op op, int n, std::chrono::milliseconds timeout) const;
  // Whether a status wait is asleep right now (it got past every check and blocks).
  bool Waiting() const;
  bool WaitUntilWaiting(std::chrono::milliseconds timeout) const;
  // Makes a sleeping wait look at the world again, as a spurious wake-up would.
  void Wake();

  struct Arguments {
    DWORD scope = 0;
    DWORD timeout = 0;
    std::vector<std::string> wait_names;  // the names of the last status wait, in order
    std::string reader;
    DWORD share_mode = 0;
    DWORD protocols = 0;
    SCARD_IO_REQUEST send_pci{};
    const BYTE* send = nullptr;  // the caller's buffer of the last Transmit, as passed
    DWORD send_length = 0;
    DWORD receive_capacity = 0;
    DWORD disposition = 0;
  };
  Arguments Last() const;
  std::vector<Bytes> Transmitted() const;

  LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
  LONG ReleaseContext(SCARDCONTEXT context) override;
  LONG ListReaders(SCARDCONTEXT context, const char* groups, char* readers,
                   DWORD* readers_length) override;
  LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                       DWORD count) override;
  LONG Cancel(SCARDCONTEXT context) override;
  LONG Connect(SCARDCONTEXT context, const char* reader, DWORD share_mode,
               DWORD preferred_protocols, SCARDHANDLE* card, DWORD* active_protocol) override;
  LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, const BYTE* send,
                DWORD send_length, SCARD_IO_REQUEST* receive_pci, BYTE* receive,
                DWORD* receive_length) override;
  LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;

 private:
  struct Reader {
    std::string name;
    bool present = false;
    DWORD counter = 0;  // bumped by every card change, like the service's event counter
  };
  static constexpr std::size_t kOps = 8;

  // Counts the call and gives its scripted result, if any. Runs the hook first.
  std::optional<LONG> Enter(Op op, std::unique_lock<std::mutex>& lock);
  const Reader* FindLocked(const std::string& name) const;
  bool FillEventStatesLocked(SCARD_READERSTATE* states, DWORD count) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Reader> readers_;
  DWORD readers_version_ = 0;
  std::array<int, kOps> calls_{};
  std::array<std::deque<LONG>, kOps> scripted_;
  std::array<std::optional<LONG>, kOps> always_;
  std::array<std::function<void(int)>, kOps> hooks_;
  std::shared_ptr<TransmitHandler> transmit_;
  bool waiting_ = false;
  bool cancel_pending_ = false;
  std::uint64_t wakeups_ = 0;
  SCARDCONTEXT next_handle_ = 0x1000;
  Arguments last_;
  std::vector<Bytes> transmitted_;
};

}  // namespace kartozweb::pcsc::testing
