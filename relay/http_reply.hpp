// Plain-text HTTP answers and how a connection ends after one. Beast inside: include only
// from the relay's server files.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace kartozweb::relay {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr std::chrono::seconds kHttpTimeout{10};

// Every answer the relay writes itself: plain text, never cached, the connection closed
// after it, and no Server header (nothing tells a client what software answers).
inline http::response<http::string_body> TextResponse(http::status status, unsigned version,
                                                      std::string body) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(false);
  response.set(http::field::connection,
               "close");  // HTTP/1.0 too: keep_alive(false) leaves it out there
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// Ends the connection after an answer: TLS says goodbye first, bounded by the same timeout.
template <class Stream>
void EndConnection(std::shared_ptr<Stream> stream) {
  beast::get_lowest_layer(*stream).expires_after(kHttpTimeout);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    stream->async_shutdown([stream](const beast::error_code&) {
      beast::error_code ignored;
      beast::get_lowest_layer(*stream).socket().shutdown(
          boost::asio::ip::tcp::socket::shutdown_both, ignored);
    });
  } else {
    beast::error_code ignored;
    stream->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

// Writes `response` and ends the connection (after a failed write, the socket closes with
// the last handler that holds the stream).
template <class Stream>
void Reply(std::shared_ptr<Stream> stream, http::response<http::string_body> response) {
  auto message = std::make_shared<http::response<http::string_body>>(std::move(response));
  beast::get_lowest_layer(*stream).expires_after(kHttpTimeout);
  http::async_write(*stream, *message, [stream, message](const beast::error_code& ec, std::size_t) {
    if (!ec) EndConnection(stream);
  });
}

}  // namespace kartozweb::relay
