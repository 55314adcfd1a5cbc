#include "pcsc/card.hpp"

#include "logging/logger.hpp"

namespace kartozweb::pcsc {

Expected<Card> Card::Connect(const Context& context, const std::string& reader) {
  if (!context.valid()) return Fail(MakeError(Call::Connect, SCARD_E_INVALID_HANDLE));
  SCARDHANDLE handle = 0;
  DWORD protocol = 0;
  std::error_code ec =
      MakeError(Call::Connect,
                context.api().Connect(context.handle(), reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol));
  if (ec) return Fail(ec);
  return Card(context.api(), handle, protocol);
}

Card::Card(Card&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)),
      handle_(std::exchange(other.handle_, 0)),
      protocol_(std::exchange(other.protocol_, 0)),
      receive_(std::move(other.receive_)) {}

// The connection held so far moves into `old`, whose destructor ends it when the block closes,
// after the new one is in place.
Card& Card::operator=(Card&& other) noexcept {
  if (this != &other) {
    Card old(std::move(*this));
    api_ = std::exchange(other.api_, nullptr);
    handle_ = std::exchange(other.handle_, 0);
    protocol_ = std::exchange(other.protocol_, 0);
    receive_ = std::move(other.receive_);
  }
  return *this;
}

Card::~Card() {
  if (std::error_code ec = Disconnect()) {
    logging::Log("pcsc: failed to disconnect from card: ", ec, "; ignoring");
  }
}

Expected<Bytes> Card::Transmit(std::span<const std::uint8_t> command) {
  if (api_ == nullptr) return Fail(MakeError(Call::Transmit, SCARD_E_INVALID_HANDLE));
  if (!receive_) receive_ = std::make_unique<BYTE[]>(kReceiveBufferSize);
  // The same record the library's own T=0 and T=1 PCI constants hold.
  const SCARD_IO_REQUEST send_pci{protocol_, sizeof(SCARD_IO_REQUEST)};
  DWORD length = kReceiveBufferSize;
  const LONG rc =
      api_->Transmit(handle_, &send_pci, command.data(), static_cast<DWORD>(command.size()),
                     nullptr, receive_.get(), &length);
  std::error_code ec = MakeError(Call::Transmit, rc);
  if (ec) return Fail(ec);
  if (length > kReceiveBufferSize) length = kReceiveBufferSize;
  return Bytes(receive_.get(), receive_.get() + length);
}

std::error_code Card::Disconnect() {
  if (api_ == nullptr) return {};
  // Emptied before the call, so after a failure the destructor does not try again.
  Api* api = std::exchange(api_, nullptr);
  return MakeError(Call::Disconnect, api->Disconnect(std::exchange(handle_, 0), SCARD_RESET_CARD));
}

}  // namespace kartozweb::pcsc
