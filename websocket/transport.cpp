#include "websocket/transport.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

namespace kartozweb::websocket::detail {
namespace {

// The operations below ask a handler for its executor to complete on. Every handler of
// the layers above runs on the connection's one executor (no strands), and the erased
// handler's own executor type cannot be posted to by the TCP layer in this Boost: it is
// bound to the connection's.
template <class Handler>
auto OnExecutor(const Transport::executor_type& executor, Handler handler) {
  return net::bind_executor(executor, std::move(handler));
}

}  // namespace

void Transport::StartRead(GatheredBuffers<net::mutable_buffer> buffers, IoHandler handler) {
  if (tls_) {
    tls_->async_read_some(buffers, OnExecutor(get_executor(), std::move(handler)));
  } else {
    tcp_.async_read_some(buffers, OnExecutor(get_executor(), std::move(handler)));
  }
}

void Transport::StartWrite(GatheredBuffers<net::const_buffer> buffers, IoHandler handler) {
  if (!close_started_ && closing_ && closing_()) StartClosing();
  if (empty_close_answer_ && TakeNormalCloseFrame(buffers)) {
    // The whole 8-byte frame counts as written once its 6-byte replacement is. Written
    // to the layer below: writing through *this would instantiate without end.
    auto done = [h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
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
    tls_->async_write_some(buffers, OnExecutor(get_executor(), std::move(handler)));
  } else {
    tcp_.async_write_some(buffers, OnExecutor(get_executor(), std::move(handler)));
  }
}

}  // namespace kartozweb::websocket::detail
