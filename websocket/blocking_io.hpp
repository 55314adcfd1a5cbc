// Blocking reads and writes on a connected socket, for a connection driven on its caller's
// thread (internal to the package). One system call per read or write when the peer keeps
// up, as a plain blocking program makes: no wait in the event loop first, no timer armed
// and cancelled around each call. The socket's receive and send timeouts (set once, as a
// "tick") make every blocked call return at least that often, and each call then checks
// its own deadline against the clock, which costs no system call. So a deadline is kept
// to within one tick.
//
// Threads: Read, Write, Start, SetTick and Forget on the thread that drives the connection;
// Shutdown from any thread, to wake a blocked call (it then fails).
#pragma once

#include <sys/uio.h>

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>

namespace kartozweb::websocket::detail {

class BlockingIo {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd` is in blocking mode already; sets its tick. Only the first call counts.
  boost::system::error_code Start(int fd, std::chrono::nanoseconds tick);
  bool started() const { return started_; }
  // A new tick: two system calls when it changes, none when it does not.
  boost::system::error_code SetTick(std::chrono::nanoseconds tick);

  // Reads what has arrived, at least one byte, waiting until `deadline` at most. Errors:
  // eof, timed_out (the deadline passed), or the socket's own.
  std::size_t Read(std::span<iovec> buffers, Clock::time_point deadline,
                   boost::system::error_code& ec);
  // Writes some of `buffers`, at least one byte, likewise.
  std::size_t Write(std::span<iovec> buffers, Clock::time_point deadline,
                    boost::system::error_code& ec);

  // Shuts the socket down both ways; a blocked Read or Write returns. Not after Forget.
  void Shutdown();
  // The socket is about to be closed: from now on Shutdown leaves it alone, so that it
  // never touches a descriptor number that has been reused meanwhile.
  void Forget();

 private:
  std::mutex fd_mu_;  // Shutdown against Forget
  int fd_ = -1;
  bool started_ = false;
  std::chrono::nanoseconds tick_{0};
};

}  // namespace kartozweb::websocket::detail
