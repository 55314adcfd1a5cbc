// A scriptable card for the virtual reader driver: a TCP client of the reader's loopback
// port. Connecting inserts the card, closing the connection removes it. The reader sends
// frames of a two-byte big-endian length and a payload; a one-byte payload is a control
// code (0 power off, 1 power on, 2 reset, 4 get ATR, answered with the ATR), anything
// longer a command APDU, answered with the response APDU that the handler gives.
//
// Thread-safety: the test thread calls everything; the card answers on a thread of its
// own, which calls the handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "textform/bytes.hpp"

namespace kartozweb::testing {

class VirtualCard {
 public:
  using Handler = std::function<Bytes(const Bytes& command)>;

  // A card that answers every command with 90 00 until given a handler.
  explicit VirtualCard(std::uint16_t port, Bytes atr = DefaultAtr());
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  static Bytes DefaultAtr();

  void SetHandler(Handler handler);
  // Instead of answering the n-th command APDU after the next Insert (1 for the first),
  // the card drops the connection, as if pulled out while working.
  void DropAtApdu(int n);

  // Connects to the reader; false if it did not accept within the timeout.
  bool Insert(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes the connection and waits for the card's thread to end.
  void Remove();

  bool Inserted() const;
  // Command APDUs received since the last Insert, in order.
  std::vector<Bytes> Received() const;
  // Waits until the card has seen `n` command APDUs since the last Insert.
  bool WaitForApdus(std::size_t n, std::chrono::milliseconds timeout) const;
  // Control codes received since the last Insert (get-ATR polls left out), in order.
  std::vector<std::uint8_t> Controls() const;
  // Waits until `code` arrives after `already_seen` earlier control codes.
  bool WaitForControl(std::uint8_t code, std::size_t already_seen,
                      std::chrono::milliseconds timeout) const;

 private:
  void Serve(int fd);
  bool Answer(int fd, const Bytes& payload);

  const std::uint16_t port_;
  const Bytes atr_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  int drop_at_ = 0;
  std::vector<Bytes> received_;
  std::vector<std::uint8_t> controls_;
  int fd_ = -1;
  bool connected_ = false;
  std::thread thread_;
};

}  // namespace kartozweb::testing
