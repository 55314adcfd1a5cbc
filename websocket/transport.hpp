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
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace kartozweb::websocket::detail {

namespace net = boost::asio;
namespace beast = boost::beast;

class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using TlsStream = net::ssl::stream<beast::tcp_stream&>;

  explicit Transport(const executor_type& executor) : tcp_(executor) {}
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
};

class TeardownOp {
 public:
  TeardownOp(beast::role_type role, Transport& transport) : role_(role), transport_(transport) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    switch (step_) {
      case 0:
        step_ = 1;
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
        self.complete(ec);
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
