/*
 * Sends one plain GET over an already opened transport and condenses the answer to a status, a
 * reason phrase and a line of text. ProbeWithoutUpgrade works strictly in sequence: write the
 * request, read the head, store status and reason, then read the body. An error up to and
 * including the head is returned as a Failure, while one during the body still ends in success
 * with whatever text arrived. The wording for a refused handshake is a separate helper that needs
 * no transport.
 */
#include "websocket/http_probe_request.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>

#include "textform/concat.hpp"

namespace kartozweb::websocket {

std::string RefusedHandshakeText(std::string_view where, unsigned status, std::string_view reason) {
  return textform::Concat("server ", where, " refused the WebSocket handshake: HTTP ", status, " ",
                          reason);
}

namespace detail {

namespace http = beast::http;
using boost::system::error_code;

boost::asio::awaitable<std::optional<Failure>> ProbeWithoutUpgrade(Transport& transport,
                                                                   const Endpoint& endpoint,
                                                                   HttpAnswer& answer) {
  const std::string where = JoinHostPort(endpoint.host, endpoint.port);
  // The 11 is Beast's notation for HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, endpoint.target, 11};
  request.set(http::field::host, endpoint.host_header);
  request.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  request.set(http::field::connection, "close");
  error_code ec;
  co_await http::async_write(transport, request, net::redirect_error(net::use_awaitable, ec));
  if (ec)
    co_return MakeFailure(Error::ConnectFailed,
                          textform::Concat("probe request to ", where, ": ", ec.message()));

  // The head whole, the body only as far as a line of words: nothing a server sends can
  // make the probe hold more than that.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(kProbeBodyLimit);
  // This read may pull bytes beyond the head into the buffer, so the body read further down has to
  // use the same buffer and parser or those bytes would be lost.
  co_await http::async_read_header(transport, buffer, parser,
                                   net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    co_return MakeFailure(Error::ConnectFailed,
                          textform::Concat("probe answer from ", where, ": ", ec.message()));
  }
  answer.status = parser.get().result_int();
  answer.reason = std::string(parser.get().reason());
  co_await http::async_read(transport, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  // A body cut at the limit, or by the server closing, still says what it says so far.
  std::string body = parser.get().body();
  // A body of "not found\r\nmore" is cut at offset 9 and leaves "not found"; one that starts with
  // a line break becomes empty.
  if (const std::size_t end = body.find_first_of("\r\n"); end != std::string::npos)
    body.resize(end);
  answer.body = std::move(body);
  co_return std::nullopt;
}

}  // namespace detail
}  // namespace kartozweb::websocket
