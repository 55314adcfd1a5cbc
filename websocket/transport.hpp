// The byte stream under the WebSocket layer (internal to the package): TCP, or TLS over
// TCP, chosen at run time so that ws and wss share one WebSocket stream type.
//
// It also owns the WebSocket teardown for TLS. The stock teardown reports a failed TLS
// shutdown in place of the reason the WebSocket layer closed: a peer that answers our
// close frame 1009 before its close_notify turns "message too big" into "application
// data after close notify". Once the close frames are exchanged the TLS shutdown tells
// nobody anything, so its outcome is dropped here.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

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
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  beast::tcp_stream tcp_;
  std::optional<TlsStream> tls_;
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
