#include "websocket/blocking_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/error.hpp>

#include <cerrno>

namespace kartozweb::websocket::detail {
namespace {

using boost::system::error_code;

error_code LastError() { return error_code(errno, boost::system::system_category()); }

// A blocked call returned without data: a tick passed, or a signal came.
bool TickOrSignal() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

error_code BlockingIo::Start(int fd, std::chrono::nanoseconds tick) {
  if (started_) return {};
  {
    std::lock_guard lock(fd_mu_);
    fd_ = fd;
  }
  started_ = true;
  return SetTick(tick);
}

error_code BlockingIo::SetTick(std::chrono::nanoseconds tick) {
  if (tick == tick_ || fd_ < 0) return {};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tick).count();
  // Zero would mean no timeout at all.
  timeval value{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  if (micros <= 0) value = timeval{0, 1};
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    return LastError();
  }
  tick_ = tick;
  return {};
}

std::size_t BlockingIo::Read(std::span<iovec> buffers, Clock::time_point deadline, error_code& ec) {
  ec = {};
  if (buffers.empty()) return 0;
  msghdr message{};
  message.msg_iov = buffers.data();
  message.msg_iovlen = buffers.size();
  for (;;) {
    if (Clock::now() >= deadline) {
      ec = make_error_code(boost::system::errc::timed_out);
      return 0;
    }
    // One buffer, the usual case: the kernel's path for it copies no message header in.
    ssize_t got = buffers.size() == 1 ? recv(fd_, buffers[0].iov_base, buffers[0].iov_len, 0)
                                      : recvmsg(fd_, &message, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (!TickOrSignal()) {
      ec = LastError();
      return 0;
    }
  }
}

std::size_t BlockingIo::Write(std::span<iovec> buffers, Clock::time_point deadline,
                              error_code& ec) {
  ec = {};
  if (buffers.empty()) return 0;
  msghdr message{};
  message.msg_iov = buffers.data();
  message.msg_iovlen = buffers.size();
  for (;;) {
    if (Clock::now() >= deadline) {
      ec = make_error_code(boost::system::errc::timed_out);
      return 0;
    }
    // No SIGPIPE for a peer that has gone: the error says so.
    ssize_t sent = buffers.size() == 1
                       ? send(fd_, buffers[0].iov_base, buffers[0].iov_len, MSG_NOSIGNAL)
                       : sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (!TickOrSignal()) {
      ec = LastError();
      return 0;
    }
  }
}

void BlockingIo::Shutdown() {
  std::lock_guard lock(fd_mu_);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void BlockingIo::Forget() {
  std::lock_guard lock(fd_mu_);
  fd_ = -1;
}

}  // namespace kartozweb::websocket::detail
