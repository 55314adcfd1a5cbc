// One exclusive connection to the card in a named reader, held for one SAM session. While
// it lives no other application reaches the card; ending it resets the card.
//
// Thread-safety: one thread at a time (the session's); no lock.
#pragma once

#include <cstdint>
#include <string>

#include "cardconn/errors.hpp"
#include "errors/expected.hpp"
#include "pcsc/card.hpp"
#include "pcsc/context.hpp"
#include "textform/bytes.hpp"

namespace kartozweb::cardconn {

class Conn {
 public:
  // Connects to the card in `reader_name` through the caller's context, which must outlive
  // the Conn. Fails with one of the package's error values and logs nothing.
  static Expected<Conn> New(const pcsc::Context& context, const std::string& reader_name);

  ~Conn();  // Destroy()
  Conn(Conn&&) noexcept = default;
  // Ends the connection held before, as Destroy does, and takes over `other`'s.
  Conn& operator=(Conn&& other) noexcept;

  // Sends `command` and gives the response: any data, then the status word. When the card
  // answers with a status word alone, up to three GET RESPONSE commands fetch the pending
  // data, and the first status word follows the data gathered. Fails with one of the
  // package's error values; an empty command never reaches the card.
  Expected<Bytes> TransmitApdu(const Bytes& command);

  // Disconnects and resets the card; a failure is logged and otherwise ignored. A second
  // call does nothing.
  void Destroy();

 private:
  explicit Conn(pcsc::Card card) : card_(std::move(card)) {}
  // One exchange; a response always holds a status word.
  Expected<Bytes> transmit(const Bytes& command);

  pcsc::Card card_;
};

// The P3 of the first GET RESPONSE for `command`: the Le of a short command without data,
// the trailing Le of one with data, otherwise 0.
std::uint8_t ExpectedLength(const Bytes& command);

}  // namespace kartozweb::cardconn
