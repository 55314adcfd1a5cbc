#include "tests/relay/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "textform/ascii.hpp"

namespace kartozweb::testing {
namespace {

using Clock = std::chrono::steady_clock;

files::UniqueFd Connect(std::uint16_t port) {
  files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If either call fails, the throw still closes the socket, because fd owns it.
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  // A partial send counts as a failure and is not resumed, which suits the short requests sent
  // here. MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
  // whole test process.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("send failed");
  }
}

// Appends what arrives within `timeout` to `out`; false at end of file, error or timeout.
bool ReadInto(int fd, std::string& out, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // Waiting in poll is what bounds the blocking recv below. One call takes at most 4096 bytes, so
  // callers loop.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Reads and drops until the peer ends TCP; false after the timeout.
bool WaitForEnd(int fd, std::chrono::milliseconds timeout) {
  // A fixed deadline: data that keeps trickling in doesn't extend the wait.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a negative value away from poll, which would take it as "wait forever".
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    // Zero is an orderly end and a negative result an error such as a reset; both count as the
    // end.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

RawAnswer Parse(const std::string& response) {
  RawAnswer answer;
  std::size_t end = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.") || end == std::string::npos) return answer;
  // In "HTTP/1.1 404 Not Found" the code starts at offset 9, right after "HTTP/1.1 ".
  answer.status = std::stoi(response.substr(9, 3));
  // The +2 keeps the line end of the last header, so Header finds a "\r\n" after every value.
  answer.head = response.substr(0, end + 2);
  answer.body = response.substr(end + 4);
  return answer;
}

}  // namespace

std::optional<std::string> RawAnswer::Header(std::string_view name) const {
  // The line break in front and the colon behind make this match a whole name: asking for "Length"
  // doesn't find "Content-Length".
  const std::string want = "\r\n" + textform::AsciiLower(name) + ":";
  const std::string lower = textform::AsciiLower(head);
  std::size_t at = lower.find(want);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + want.size();
  // Positions found in the lower-case copy hold for head as well, since lowering keeps the length.
  // The value keeps its own case.
  std::size_t stop = head.find("\r\n", start);
  std::string value = head.substr(start, stop - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// Each line in `headers` must bring its own "\r\n"; the one added here ends the head.
RawAnswer RawRequest(std::uint16_t port, std::string_view path, std::string_view headers) {
  files::UniqueFd fd = Connect(port);
  SendAll(fd.get(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        std::string(headers) + "\r\n");
  std::string response;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Reads until the server closes, not until the body is complete. If the connection is kept open,
  // this takes the full ten seconds and then parses what has arrived.
  while (Clock::now() < deadline &&
         ReadInto(fd.get(), response,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
  }
  return Parse(response);
}

// Leaves out the key header, which the RawWebSocket constructor adds itself.
std::string UpgradeHeaders() {
  return "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
}

RawWebSocket::RawWebSocket(std::uint16_t port, std::string_view path, std::string_view headers)
    : fd_(Connect(port)) {
  SendAll(fd_.get(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         UpgradeHeaders() + std::string(kKeyHeader) + std::string(headers) +
                         "\r\n");
  std::size_t end = std::string::npos;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadSome(std::chrono::seconds(10)))
      throw std::runtime_error("no answer to the handshake: " + pending_);
  }
  if (!pending_.starts_with("HTTP/1.1 101 "))
    throw std::runtime_error("handshake refused: " + pending_);
  // Drops only the head: frames that came in the same read stay in pending_ for WaitClose.
  pending_.erase(0, end + 4);
}

void RawWebSocket::SendClose(std::uint16_t code) {
  // A client's frames are masked; a zero mask leaves the payload as it is.
  std::string frame{'\x88',
                    '\x82',
                    '\0',
                    '\0',
                    '\0',
                    '\0',
                    static_cast<char>(code >> 8),
                    static_cast<char>(code & 0xff)};
  // The code goes out high byte first: 1000 is 0x03e8 and is sent as 03 e8.
  SendAll(fd_.get(), frame);
}

bool RawWebSocket::ReadSome(std::chrono::milliseconds timeout) {
  return ReadInto(fd_.get(), pending_, timeout);
}

std::optional<std::uint16_t> RawWebSocket::WaitClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Unmasked server frames; the relay's payloads here are short (< 126 bytes).
    while (pending_.size() >= 2) {
      // For the bytes 88 02 03 e8 the length is 2 and the opcode 8, so the result is 0x03e8, that
      // is 1000. Other frames, and a close without a code, are dropped.
      std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7f;
      // The frame is incomplete: leave it in place and read more.
      if (pending_.size() < 2 + length) break;
      const unsigned opcode = static_cast<unsigned char>(pending_[0]) & 0x0f;
      std::string payload = pending_.substr(2, length);
      pending_.erase(0, 2 + length);
      if (opcode == 0x8 && payload.size() >= 2) {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !ReadSome(left)) return std::nullopt;
  }
}

bool RawWebSocket::WaitEnd(std::chrono::milliseconds timeout) {
  return WaitForEnd(fd_.get(), timeout);
}

// Sends nothing, so the server holds an open connection without a request.
RawConnection::RawConnection(std::uint16_t port) : fd_(Connect(port)) {}

bool RawConnection::WaitEnd(std::chrono::milliseconds timeout) {
  return WaitForEnd(fd_.get(), timeout);
}

}  // namespace kartozweb::testing
