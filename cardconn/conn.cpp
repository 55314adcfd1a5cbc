/*
 * Drives one card through the PC/SC wrapper and turns its failures into this package's error
 * values, with separate mappings for connecting and transmitting. TransmitApdu sends the command,
 * then fetches pending data when only a status word came back. Both steps go through transmit,
 * whose two-byte minimum is what makes the status word indexing and the end() - 2 arithmetic
 * valid.
 */
#include "cardconn/conn.hpp"

#include "logging/logger.hpp"
#include "pcsc/errors.hpp"

namespace kartozweb::cardconn {
namespace {

using pcsc::Code;

// A card that keeps answering 61xx would otherwise hold the session forever.
constexpr int kMaxGetResponses = 3;

std::error_code ConnectFailure(const std::error_code& ec) {
  if (ec == Code::NoService || ec == Code::CommError) return Error::ServiceUnavailable;
  if (ec == Code::ReaderUnavailable || ec == Code::UnknownReader || ec == Code::SharingViolation) {
    return Error::ReaderUnavailable;
  }
  if (ec == Code::NoSmartcard || ec == Code::NotReady || ec == Code::UnpoweredCard ||
      ec == Code::UnresponsiveCard) {
    return Error::CardUnavailable;
  }
  return Error::Unknown;
}

std::error_code TransmitFailure(const std::error_code& ec) {
  if (ec == Code::NoService || ec == Code::CommError) return Error::ServiceUnavailable;
  if (ec == Code::ReaderUnavailable) return Error::ReaderUnavailable;
  // A reset counts as a lost card, since the state that earlier commands built up in it is gone.
  if (ec == Code::ResetCard || ec == Code::RemovedCard) return Error::CardUnavailable;
  if (ec == Code::NotTransacted) return Error::TransmissionFailed;
  logging::Log("cardconn: failed to transmit APDU: ", ec);
  return Error::Unknown;
}

}  // namespace

std::uint8_t ExpectedLength(const Bytes& command) {
  std::size_t n = command.size();
  if (n <= 4) return 0;
  if (n == 5) return command[4];
  std::size_t data_length = command[4];
  // 00 A4 04 00 02 3F 00 has 7 bytes, exactly 5 + 2, so it carries no Le and gives 0; with a
  // trailing 10 it has 8 and gives 0x10.
  return n > 5 + data_length ? command.back() : 0;
}

Expected<Conn> Conn::New(const pcsc::Context& context, const std::string& reader_name) {
  Expected<pcsc::Card> card = pcsc::Card::Connect(context, reader_name);
  if (!card) return Fail(ConnectFailure(card.error()));
  return Conn(std::move(*card));
}

Conn::~Conn() { Destroy(); }

Conn& Conn::operator=(Conn&& other) noexcept {
  // Without this check a self-assignment would disconnect the very card it is meant to keep.
  if (this != &other) {
    Destroy();
    card_ = std::move(other.card_);
  }
  return *this;
}

void Conn::Destroy() {
  if (std::error_code ec = card_.Disconnect()) {
    logging::Log("cardconn: failed to disconnect from card: ", ec);
  }
}

Expected<Bytes> Conn::transmit(const Bytes& command) {
  Expected<Bytes> response = card_.Transmit(command);
  if (!response) return Fail(TransmitFailure(response.error()));
  // The service reports success with nothing received when the card goes away while it
  // answers; such a response must not pass for one.
  if (response->size() < 2) {
    logging::Log("cardconn: received RAPDU without status word");
    return Fail(Error::TransmissionFailed);
  }
  return response;
}

Expected<Bytes> Conn::TransmitApdu(const Bytes& command) {
  if (command.empty()) {
    logging::Log("cardconn: refusing to transmit an empty APDU");
    return Fail(Error::TransmissionFailed);
  }
  Expected<Bytes> first = transmit(command);
  // Two bytes are a bare status word. Its value is not examined, so 90 00 starts the fetch just as
  // 61 20 does.
  if (!first || first->size() > 2) return first;

  const Bytes status_word = std::move(*first);
  Bytes data;
  Bytes get_response{0x00, 0xC0, 0x00, 0x00, ExpectedLength(command)};
  // For example, 32 bytes with 61 08 and then 8 bytes with 90 00 gather 40 bytes, the second
  // request asking for 08.
  for (int i = 0; i < kMaxGetResponses; ++i) {
    Expected<Bytes> answer = transmit(get_response);
    if (!answer) return answer;
    const std::uint8_t sw1 = (*answer)[answer->size() - 2];
    const std::uint8_t sw2 = (*answer)[answer->size() - 1];
    if (sw1 == 0x61) {
      data.insert(data.end(), answer->begin(), answer->end() - 2);
      get_response[4] = sw2;
    } else if (sw1 == 0x6C) {
      get_response[4] = sw2;  // asked for the wrong length: whatever came is not kept
    } else {
      // Any other status word ends the loop too; its own bytes are dropped, but pieces gathered
      // earlier stay.
      if (sw1 == 0x90) data.insert(data.end(), answer->begin(), answer->end() - 2);
      break;
    }
  }
  // Also reached when the attempts run out, so the data may then be only what had arrived.
  data.insert(data.end(), status_word.begin(), status_word.end());
  return data;
}

}  // namespace kartozweb::cardconn
