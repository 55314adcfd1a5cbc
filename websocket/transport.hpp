// The byte stream under the WebSocket layer (internal to the package): TCP, or TLS over
// TCP, chosen at run time so that ws and wss share one WebSocket stream type.
//
// It also owns the WebSocket teardown for TLS. The stock teardown reports a failed TLS
// shutdown in place of the reason the WebSocket layer closed: a peer that answers our
// close frame 1009 before its close_notify turns "message too big" into "application
// data after close notify". Once the close frames are exchanged the TLS shutdown tells
// nobody anything, so its outcome is dropped here.
//
// And it keeps the answer to a close frame without status empty. The WebSocket layer
// answers such a frame with status 1000; the peer is owed a frame like its own.
//
// And it bounds the closing handshake. The WebSocket layer, once a close frame is received
// or its own (1009, 1002) is due, writes its close frame and then waits for the peer's TLS
// close_notify and for the end of TCP, with no time limit of its own: a peer that sends a
// close frame and then keeps the connection open would hold the read for good. From the
// first of those moments the close limit runs; when it is over the TCP connection is
// closed, and the teardown counts as done, so the reader learns why the connection closed
// (the peer's status, "message too big"), not how the teardown was cut short.
//
// Driven by the event loop (the asynchronous operations), or, once Direct() is called, by
// blocking system calls on the calling thread (the synchronous ones, see blocking_io.hpp):
// then every read and write has a deadline, the closing handshake's close limit among
// them, and one that runs out closes the TCP connection.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "websocket/blocking_io.hpp"
#include "websocket/limits.hpp"

namespace kartozweb::websocket::detail {

namespace net = boost::asio;
namespace beast = boost::beast;

using Clock = std::chrono::steady_clock;

// A buffer sequence as the system's scatter/gather list (the first 16 buffers; a read or
// write may always do less than it was given).
template <class Buffers>
std::size_t ToIovec(const Buffers& buffers, std::array<iovec, 16>& out) {
  std::size_t count = 0;
  for (auto it = net::buffer_sequence_begin(buffers);
       it != net::buffer_sequence_end(buffers) && count < out.size(); ++it) {
    net::const_buffer b(*it);
    if (b.size() != 0) out[count++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  return count;
}

// A buffer sequence copied into one type: its first 16 buffers that are not empty (an
// operation that reads or writes some may always do less than it was given). It refers to
// the same memory as the sequence it was made from.
template <class Buffer>
class GatheredBuffers {
 public:
  template <class Buffers>
  explicit GatheredBuffers(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count_ < buffers_.size(); ++it) {
      Buffer b(*it);
      if (b.size() != 0) buffers_[count_++] = b;
    }
  }

  const Buffer* begin() const noexcept { return buffers_.data(); }
  const Buffer* end() const noexcept { return buffers_.data() + count_; }

 private:
  std::array<Buffer, 16> buffers_;
  std::size_t count_ = 0;
};

// The bytes under TLS, or under the WebSocket layer for ws: the asynchronous operations of
// the TCP connection as they are, and synchronous ones that make blocking system calls
// within the deadlines they are given.
class SocketLayer {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using lowest_layer_type = beast::tcp_stream::socket_type;

  explicit SocketLayer(beast::tcp_stream& tcp) : tcp_(tcp) {}
  SocketLayer(const SocketLayer&) = delete;
  SocketLayer& operator=(const SocketLayer&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return tcp_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return tcp_.socket(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return tcp_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return tcp_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Blocking from now on, with the given tick.
  boost::system::error_code Direct(std::chrono::nanoseconds tick) {
    boost::system::error_code ec;
    tcp_.socket().non_blocking(false, ec);
    if (!ec) ec = io_.Start(tcp_.socket().native_handle(), tick);
    return ec;
  }
  bool direct() const { return io_.started(); }
  BlockingIo& io() { return io_; }

  // The deadline of reads: Clock::time_point::max() for none.
  void SetReadDeadline(Clock::time_point at) { read_deadline_ = at; }
  // The deadline of writes; with none, each write may take the write limit.
  void SetWriteDeadline(std::optional<Clock::time_point> at) { write_deadline_ = at; }
  void SetWriteLimit(std::chrono::nanoseconds limit) { write_limit_ = limit; }
  // From now on every read and write ends by `at`.
  void SetCloseDeadline(Clock::time_point at) { close_deadline_ = std::min(close_deadline_, at); }
  bool read_timed_out() const { return read_timed_out_; }
  bool write_timed_out() const { return write_timed_out_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 16> iov;
    std::size_t got = io_.Read({iov.data(), ToIovec(buffers, iov)},
                               std::min(read_deadline_, close_deadline_), ec);
    // Only a failure is compared: the comparison asks the error categories.
    if (ec && ec == boost::system::errc::timed_out)
      ec = TimedOut(read_deadline_ < close_deadline_, false);
    return got;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 16> iov;
    Clock::time_point write_deadline =
        write_deadline_ ? *write_deadline_ : Clock::now() + write_limit_;
    std::size_t sent = io_.Write({iov.data(), ToIovec(buffers, iov)},
                                 std::min(write_deadline, close_deadline_), ec);
    if (ec && ec == boost::system::errc::timed_out)
      ec = TimedOut(write_deadline < close_deadline_, true);
    return sent;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t got = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return got;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t sent = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return sent;
  }

  // Closes the TCP connection; Shutdown from another thread leaves it alone from now on.
  void Close() {
    io_.Forget();
    tcp_.close();
  }

 private:
  // A deadline ran out: the connection goes, as with the event loop's timers. The read
  // or write reports a timeout of its own, or the close limit as an aborted operation.
  boost::system::error_code TimedOut(bool own_deadline, bool writing) {
    Close();
    if (!own_deadline) return net::error::operation_aborted;
    (writing ? write_timed_out_ : read_timed_out_) = true;
    return beast::error::timeout;
  }

  beast::tcp_stream& tcp_;
  BlockingIo io_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  std::optional<Clock::time_point> write_deadline_;
  Clock::time_point close_deadline_ = Clock::time_point::max();
  std::chrono::nanoseconds write_limit_ = kWriteLimit;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
};

class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using TlsStream = net::ssl::stream<SocketLayer&>;

  explicit Transport(const executor_type& executor)
      : tcp_(executor), bytes_(tcp_), close_timer_(executor) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return tcp_; }
  const beast::tcp_stream& next_layer() const noexcept { return tcp_; }

  // TLS over the (possibly tunnelled) TCP connection; from then on all bytes go through it.
  TlsStream& StartTls(net::ssl::context& context) { return tls_.emplace(bytes_, context); }
  TlsStream* tls() noexcept { return tls_ ? &*tls_ : nullptr; }
  // The layer that reads and writes the bytes, and keeps the deadlines of the synchronous
  // operations.
  SocketLayer& bytes() noexcept { return bytes_; }

  // A close frame without status has arrived; its answer, about to be written, goes out
  // empty too.
  void AnswerNextCloseEmpty() noexcept { empty_close_answer_ = true; }

  // How long the closing handshake may take, and how to tell that the WebSocket layer is
  // closing: asked before each write, so that its own close frame starts the limit too.
  void SetClosing(std::chrono::nanoseconds limit, std::function<bool()> closing) {
    close_limit_ = limit;
    closing_ = std::move(closing);
  }

  // The closing handshake has begun: the TCP connection ends within the close limit. Only
  // the first call counts.
  void StartClosing() {
    if (close_started_) return;
    close_started_ = true;
    if (bytes_.direct()) return bytes_.SetCloseDeadline(Clock::now() + close_limit_);
    close_timer_.expires_after(close_limit_);
    close_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the transport is going away
      tcp_.close();
    });
  }

  // The synchronous operations, for a transport that went Direct().
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_ ? tls_->read_some(buffers, ec) : bytes_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!close_started_ && closing_ && closing_()) StartClosing();
    if (empty_close_answer_ && TakeNormalCloseFrame(buffers)) {
      if (tls_) {
        net::write(*tls_, net::buffer(empty_close_), ec);
      } else {
        net::write(bytes_, net::buffer(empty_close_), ec);
      }
      return ec ? 0 : kNormalCloseSize;
    }
    return tls_ ? tls_->write_some(buffers, ec) : bytes_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t got = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return got;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t sent = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return sent;
  }

  // The synchronous teardown: as TeardownOp below (the TLS shutdown, then TCP's: our end
  // of the stream, what the peer still sends read and dropped until its end), within the
  // close limit, whatever each step meets.
  void Teardown() {
    StartClosing();
    boost::system::error_code tls_outcome, tcp_outcome;
    if (tls_) tls_->shutdown(tls_outcome);
    tcp_.socket().shutdown(net::socket_base::shutdown_send, tcp_outcome);
    std::array<char, 512> drain;
    while (!tcp_outcome) bytes_.read_some(net::buffer(drain), tcp_outcome);
    bytes_.Close();
  }

  // The asynchronous operations reach the layers below as one buffer type and one handler
  // type: every WebSocket and HTTP operation that reads or writes (each frame writer, the
  // handshake's request and response, the close) would otherwise instantiate the TLS and
  // TCP operations for its own buffers and handler, most of the program's code.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    StartRead(GatheredBuffers<net::mutable_buffer>(buffers),
              IoHandler(std::forward<Handler>(handler)));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    StartWrite(GatheredBuffers<net::const_buffer>(buffers),
               IoHandler(std::forward<Handler>(handler)));
  }

 private:
  static constexpr std::size_t kNormalCloseSize = 8;  // header, mask, status 1000

  using IoHandler = net::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  void StartRead(GatheredBuffers<net::mutable_buffer> buffers, IoHandler handler);
  void StartWrite(GatheredBuffers<net::const_buffer> buffers, IoHandler handler);

  // Whether `buffers` hold exactly our masked close frame with status 1000; if so, keeps
  // its mask in an empty close frame and ends the replacement.
  template <class Buffers>
  bool TakeNormalCloseFrame(const Buffers& buffers) {
    std::array<std::uint8_t, kNormalCloseSize> frame{};
    if (net::buffer_size(buffers) != frame.size()) return false;
    net::buffer_copy(net::buffer(frame), buffers);
    bool normal = frame[0] == 0x88 && frame[1] == 0x82 && (frame[6] ^ frame[2]) == 0x03 &&
                  (frame[7] ^ frame[3]) == 0xE8;
    if (!normal) return false;
    empty_close_answer_ = false;
    empty_close_ = {0x88, 0x80, frame[2], frame[3], frame[4], frame[5]};
    return true;
  }

  beast::tcp_stream tcp_;
  SocketLayer bytes_;
  std::optional<TlsStream> tls_;
  bool empty_close_answer_ = false;
  std::array<std::uint8_t, 6> empty_close_{};
  net::steady_timer close_timer_;
  std::chrono::nanoseconds close_limit_ = kCloseLimit;
  std::function<bool()> closing_;
  bool close_started_ = false;
};

class TeardownOp {
 public:
  TeardownOp(beast::role_type role, Transport& transport) : role_(role), transport_(transport) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code = {}) {
    switch (step_) {
      case 0:
        step_ = 1;
        transport_.StartClosing();
        if (Transport::TlsStream* tls = transport_.tls()) {
          tls->async_shutdown(std::move(self));
          return;
        }
        [[fallthrough]];
      case 1: {
        step_ = 2;
        using beast::websocket::async_teardown;
        async_teardown(role_, transport_.next_layer(), std::move(self));
        return;
      }
      default:
        // The close frames are exchanged, or ours is out: whatever the TLS shutdown and
        // the TCP teardown met (a reset, the close limit) changes nothing about why the
        // connection closed.
        self.complete({});
    }
  }

 private:
  beast::role_type role_;
  Transport& transport_;
  int step_ = 0;
};

// Found by the WebSocket layer through argument-dependent lookup: the synchronous form,
// whose outcome counts as success for the reason TeardownOp gives.
inline void teardown(beast::role_type, Transport& transport, boost::system::error_code& ec) {
  transport.Teardown();
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type role, Transport& transport, Handler&& handler) {
  net::async_compose<Handler, void(boost::system::error_code)>(TeardownOp(role, transport), handler,
                                                               transport);
}

}  // namespace kartozweb::websocket::detail
