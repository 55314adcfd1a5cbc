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
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "websocket/limits.hpp"

namespace kartozweb::websocket::detail {

namespace net = boost::asio;
namespace beast = boost::beast;

class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using TlsStream = net::ssl::stream<beast::tcp_stream&>;

  explicit Transport(const executor_type& executor) : tcp_(executor), close_timer_(executor) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return tcp_; }
  const beast::tcp_stream& next_layer() const noexcept { return tcp_; }

  // TLS over the (possibly tunnelled) TCP connection; from then on all bytes go through it.
  TlsStream& StartTls(net::ssl::context& context) { return tls_.emplace(tcp_, context); }
  TlsStream* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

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
    close_timer_.expires_after(close_limit_);
    close_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the transport is going away
      tcp_.close();
    });
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (!close_started_ && closing_ && closing_()) StartClosing();
    if (empty_close_answer_ && TakeNormalCloseFrame(buffers)) {
      // The whole 8-byte frame counts as written once its 6-byte replacement is. Written
      // to the layer below: writing through *this would instantiate without end.
      auto done = [h = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t) mutable {
        std::move(h)(ec, ec ? std::size_t{0} : kNormalCloseSize);
      };
      if (tls_) {
        net::async_write(*tls_, net::buffer(empty_close_), std::move(done));
      } else {
        net::async_write(tcp_, net::buffer(empty_close_), std::move(done));
      }
      return;
    }
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  static constexpr std::size_t kNormalCloseSize = 8;  // header, mask, status 1000

  // Whether `buffers` hold exactly our masked close frame with status 1000; if so, keeps
  // its mask in an empty close frame and ends the replacement.
  template <class Buffers>
  bool TakeNormalCloseFrame(const Buffers& buffers) {
    std::array<std::uint8_t, kNormalCloseSize> frame{};
    if (net::buffer_size(buffers) != frame.size()) return false;
    net::buffer_copy(net::buffer(frame), buffers);
    bool normal = frame[0] == 0x88 && frame[1] == 0x82 && (frame[6] ^ frame[2]) == 0x03 && (frame[7] ^ frame[3]) == 0xE8;
    if (!normal) return false;
    empty_close_answer_ = false;
    empty_close_ = {0x88, 0x80, frame[2], frame[3], frame[4], frame[5]};
    return true;
  }

  beast::tcp_stream tcp_;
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

// Found by the WebSocket layer through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, Transport& transport, Handler&& handler) {
  net::async_compose<Handler, void(boost::system::error_code)>(TeardownOp(role, transport), handler,
                                                               transport);
}

}  // namespace kartozweb::websocket::detail
