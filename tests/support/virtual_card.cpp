/*
 * Acts as the card's end of a TCP connection to the reader. Insert connects, clears the records of
 * the previous insertion and starts a thread in Serve, which reads frame after frame and passes
 * each to Answer. Answer records what arrived and writes the ATR or the handler's response. mu_
 * guards the records, the handler and the descriptor, and cv_ wakes the waiting test when a record
 * is added. The thread alone closes a connected descriptor; Remove just shuts it down and joins.
 */
#include "tests/support/virtual_card.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kartozweb::testing {
namespace {

// Loops because recv may return fewer bytes than asked for. False means an error or the end of the
// stream, even if part of the data had arrived; a size of 0 succeeds without reading.
bool ReadFull(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The driver writes a frame's length and its payload separately; with our ACK delayed
    // its second write would wait for it, some 40 ms per frame. The kernel clears this
    // flag again now and then, so it is set after every read.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFrame(int fd, const Bytes& payload) {
  // High byte first: 258 bytes of payload give 01 02. The payload must not exceed 65535 bytes, the
  // most that two bytes can state.
  Bytes frame{static_cast<std::uint8_t>(payload.size() >> 8),
              static_cast<std::uint8_t>(payload.size() & 0xFF)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

int ConnectOnce(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

constexpr std::uint8_t kGetAtr = 4;

}  // namespace

VirtualCard::VirtualCard(std::uint16_t port, Bytes atr) : port_(port), atr_(std::move(atr)) {
  handler_ = [](const Bytes&) { return Bytes{0x90, 0x00}; };
}

VirtualCard::~VirtualCard() { Remove(); }

Bytes VirtualCard::DefaultAtr() {
  return {0x3B, 0x88, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

void VirtualCard::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void VirtualCard::DropAtApdu(int n) {
  std::lock_guard lock(mu_);
  drop_at_ = n;
}

bool VirtualCard::Insert(std::chrono::milliseconds timeout) {
  // Also joins a thread whose connection the reader ended by itself: assigning to a std::thread
  // that is still joinable would terminate the process.
  Remove();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The first attempt comes before the deadline is looked at, so even a timeout of 0 tries once.
  int fd = ConnectOnce(port_);
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = ConnectOnce(port_);
  }
  if (fd < 0) return false;
  {
    std::lock_guard lock(mu_);
    received_.clear();
    controls_.clear();
    fd_ = fd;
    connected_ = true;
  }
  thread_ = std::thread([this, fd] { Serve(fd); });
  return true;
}

void VirtualCard::Remove() {
  {
    std::lock_guard lock(mu_);
    // shutdown, not close: the card's thread still reads from the descriptor and closes it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Joined after the lock is released, because Serve takes mu_ on its way out and would otherwise
  // deadlock with this. The handler must not call Remove, as the thread would then join itself.
  if (thread_.joinable()) thread_.join();
}

bool VirtualCard::Inserted() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::vector<Bytes> VirtualCard::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool VirtualCard::WaitForApdus(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

std::vector<std::uint8_t> VirtualCard::Controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}

bool VirtualCard::WaitForControl(std::uint8_t code, std::size_t already_seen,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // The start is clamped to the end of the list, so a count larger than what has arrived
    // searches nothing and keeps waiting. With already_seen 2 and codes 1, 0, 1, only the last one
    // is looked at.
    return std::find(controls_.begin() +
                         static_cast<std::ptrdiff_t>(std::min(already_seen, controls_.size())),
                     controls_.end(), code) != controls_.end();
  });
}

void VirtualCard::Serve(int fd) {
  for (;;) {
    std::uint8_t header[2];
    if (!ReadFull(fd, header, sizeof header)) break;
    Bytes payload((static_cast<std::size_t>(header[0]) << 8) | header[1]);
    if (!ReadFull(fd, payload.data(), payload.size())) break;
    if (!Answer(fd, payload)) break;
  }
  // Closing and resetting fd_ happen under one lock, so Remove can never shut down a descriptor
  // number that the system has since given to something else.
  std::lock_guard lock(mu_);
  ::close(fd);
  fd_ = -1;
  connected_ = false;
  cv_.notify_all();
}

bool VirtualCard::Answer(int fd, const Bytes& payload) {
  if (payload.size() == 1) {
    if (payload[0] == kGetAtr) return WriteFrame(fd, atr_);
    // Power on, off and reset need no answer: this card has no state to lose.
    std::lock_guard lock(mu_);
    controls_.push_back(payload[0]);
    cv_.notify_all();
    return true;
  }
  Handler handler;
  {
    std::lock_guard lock(mu_);
    received_.push_back(payload);
    cv_.notify_all();
    // The command is recorded before the drop, so Received and WaitForApdus count it too. drop_at_
    // stays set over later insertions, and 0 turns it off.
    if (drop_at_ > 0 && received_.size() == static_cast<std::size_t>(drop_at_)) return false;
    handler = handler_;
  }
  // The handler is a copy called without the lock, so it may take its time or call SetHandler and
  // Received itself.
  return WriteFrame(fd, handler(payload));
}

}  // namespace kartozweb::testing
