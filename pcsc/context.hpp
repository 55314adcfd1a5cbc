// Owner of one service context: made by Establish, released by Release or, failing that,
// when the owner dies (a failure there is logged and otherwise ignored).
//
// Thread-safety: Cancel may be called from any thread, in particular while another thread
// waits in GetStatusChange on the same context. Everything else belongs to one thread at a
// time, and Release must not overlap any other call. On an empty owner every call fails
// with SCARD_E_INVALID_HANDLE without reaching the service.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "errors/expected.hpp"
#include "pcsc/api.hpp"
#include "pcsc/errors.hpp"

namespace kartozweb::pcsc {

class Context {
 public:
  // System scope. The service's failure is returned unchanged.
  static Expected<Context> Establish(Api& api = RealApi());

  Context() = default;
  Context(Context&& other) noexcept
      : api_(std::exchange(other.api_, nullptr)), handle_(std::exchange(other.handle_, 0)) {}
  Context& operator=(Context&& other) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool valid() const { return api_ != nullptr; }
  Api& api() const { return *api_; }
  SCARDCONTEXT handle() const { return handle_; }

  // The attached readers' names in the service's order. With no reader attached this is
  // the service's own answer, Code::NoReadersAvailable.
  Expected<std::vector<std::string>> ListReaders() const;

  // Waits until a state in `states` differs from its current state. Event states are
  // copied back only on success; the records are left as they were otherwise.
  std::error_code GetStatusChange(std::span<SCARD_READERSTATE> states,
                                  DWORD timeout = INFINITE) const;

  // Ends a GetStatusChange in progress on this context with Code::Cancelled.
  std::error_code Cancel() const;

  // Gives the context back to the service. The owner is empty afterwards, also when the
  // service reports a failure; a second call does nothing.
  std::error_code Release();

 private:
  Context(Api& api, SCARDCONTEXT handle) : api_(&api), handle_(handle) {}

  Api* api_ = nullptr;
  SCARDCONTEXT handle_ = 0;
};

// Splits the service's list of names (each ended by a NUL, the list by an empty name).
std::vector<std::string> SplitReaderNames(std::string_view multi_string);

}  // namespace kartozweb::pcsc
