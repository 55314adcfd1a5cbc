// The session benchmarks' SAM server: TLS WebSocket on loopback, sessions played
// synchronously on the caller's thread, one exchange at a time, with the batches and
// answers both programs must give to the letter.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "textform/bytes.hpp"

namespace kartozweb::bench {

// How the session benchmarks play a session: batches of one APDU to warm up, untimed, then
// the sizes in turns of this many batches each, so that each size's batches spread over the
// whole session while the machine's speed moves over periods of about a second.
inline constexpr int kWarmUp = 20;
inline constexpr int kTurn = 10;

// The one command the batches carry, a read of 32 bytes, and what the virtual card answers:
// 32 bytes and 90 00.
const Bytes& ReadCommand();
Bytes ReadAnswer();

class SamServer {
 public:
  using Stream =
      boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

  SamServer();
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string Url() const { return "wss://localhost:" + std::to_string(port()) + "/sam"; }

  // Accepts the next session (TCP, TLS and WebSocket handshakes, 30 s at most: the child
  // may never come) and has it give its device information, whose text goes to
  // `device_info` if given. Nothing, with `failure` set, when either failed.
  std::unique_ptr<Stream> Open(std::string& failure, std::string* device_info = nullptr);
  // Writes `request` and reads the answer; empty, with `failure` set, when that failed.
  std::string Exchange(Stream& stream, const std::string& request, std::string& failure);
  // Ends the session as a server that is content: the close notification, then the
  // closing handshake.
  static void Finish(Stream& stream, std::string& failure);

  // A batch of `size` reads of 32 bytes, and the exact answer to it.
  static std::string Batch(std::size_t size);
  static std::string Answer(std::size_t size);

 private:
  std::unique_ptr<Stream> Accept(std::string& failure);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{
      io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  boost::beast::flat_buffer buffer_;
};

}  // namespace kartozweb::bench
