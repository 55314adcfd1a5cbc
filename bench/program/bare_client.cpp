// The least a program can do to say hello on the page channel: a TLS WebSocket connect to
// the relay with the system's trust store (SSL_CERT_FILE honoured), one VERSION message,
// then wait for the relay to close. The launch benchmark execs it beside the program to
// show what start-up and connecting cost without anything of ours.
//
// Usage: bare_client HOST PORT TARGET
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <string>
#include <string_view>

namespace net = boost::asio;
namespace beast = boost::beast;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT TARGET\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], port = argv[2], target = argv[3];
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(net::ssl::verify_peer);
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
  ws.next_layer().set_verify_callback(net::ssl::host_name_verification(host));

  beast::error_code ec;
  net::ip::tcp::resolver resolver(io);
  auto addresses = resolver.resolve(host, port, ec);
  if (!ec) beast::get_lowest_layer(ws).connect(addresses, ec);
  if (!ec) ws.next_layer().handshake(net::ssl::stream_base::client, ec);
  if (!ec) ws.handshake(host + ":" + port, target, ec);
  if (!ec) {
    ws.text(true);
    ws.write(net::buffer(std::string_view(
                 R"({"id":null,"method":"VERSION","params":{"version":"1.4.0"}})")),
             ec);
  }
  if (ec) {
    std::fprintf(stderr, "bare client: %s\n", ec.message().c_str());
    return 1;
  }
  // The relay ends the channel; a clean close is the expected way out.
  beast::flat_buffer buffer;
  while (!ec) ws.read(buffer, ec);
  return ec == beast::websocket::error::closed ? 0 : 1;
}
