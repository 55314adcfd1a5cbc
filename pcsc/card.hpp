// Owner of one connection to a card: made by Connect, ended by Disconnect (which resets
// the card) or, failing that, when the owner dies (a failure there is logged and ignored).
// The context it was made from must outlive it. On an empty owner every call fails with
// SCARD_E_INVALID_HANDLE without reaching the service.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "errors/expected.hpp"
#include "pcsc/api.hpp"
#include "pcsc/context.hpp"
#include "pcsc/errors.hpp"
#include "textform/bytes.hpp"

namespace kartozweb::pcsc {

class Card {
 public:
  // Exclusive access, T=0 or T=1, whichever the card offers. The service's failure is
  // returned unchanged.
  static Expected<Card> Connect(const Context& context, const std::string& reader);

  Card() = default;
  Card(Card&& other) noexcept;
  Card& operator=(Card&& other) noexcept;
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  ~Card();

  bool valid() const { return api_ != nullptr; }
  DWORD protocol() const { return protocol_; }

  // One exchange under the active protocol; the response exactly as the service gave it,
  // which may be shorter than a status word.
  Expected<Bytes> Transmit(std::span<const std::uint8_t> command);

  // Ends the connection and resets the card. The owner is empty afterwards, also when the
  // service reports a failure; a second call does nothing.
  std::error_code Disconnect();

 private:
  Card(Api& api, SCARDHANDLE handle, DWORD protocol)
      : api_(&api), handle_(handle), protocol_(protocol) {}

  Api* api_ = nullptr;
  SCARDHANDLE handle_ = 0;
  DWORD protocol_ = 0;
  std::unique_ptr<BYTE[]> receive_;  // kReceiveBufferSize bytes, made on first use
};

}  // namespace kartozweb::pcsc
