/*
 * Opens a session asynchronously, so that the wait can be bounded, then plays it with blocking
 * calls. Open has Accept do the three handshakes and then makes the first Exchange; the caller
 * goes on with Exchange for its batches and calls Finish last. The sessions share one io_context,
 * acceptor and read buffer, so they have to run one after another. Errors come back as text in
 * `failure`, which callers pass in empty.
 */
#include "bench/program/sam_server.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>

#include <chrono>
#include <vector>

#include "tests/support/messages.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

const Bytes& ReadCommand() {
  static const Bytes read{0x00, 0xB0, 0x00, 0x00, 0x20};
  return read;
}

Bytes ReadAnswer() {
  Bytes response(34, 0x5A);
  response[32] = 0x90;
  response[33] = 0x00;
  return response;
}

SamServer::SamServer() {
  const testing::TlsFiles& files = testing::TlsFiles::Get();
  tls_.use_certificate_chain_file(files.server_cert);
  tls_.use_private_key_file(files.server_key, net::ssl::context::pem);
}

std::string SamServer::Batch(std::size_t size) {
  return testing::wire::ApduBatch(1, std::vector<Bytes>(size, ReadCommand()));
}

// Carries the same id as Batch, and the newline that ends an answer, since the caller compares the
// whole text.
std::string SamServer::Answer(std::size_t size) {
  return testing::wire::ApduAnswers(1, std::vector<Bytes>(size, ReadAnswer())) + "\n";
}

// A failed Exchange returns an empty string, which fails the prefix test too; its own error text
// is then kept, and "no device information" is set only for an answer of the wrong form.
std::unique_ptr<SamServer::Stream> SamServer::Open(std::string& failure, std::string* device_info) {
  std::unique_ptr<Stream> stream = Accept(failure);
  if (!stream) return nullptr;
  std::string info = Exchange(*stream, testing::wire::DeviceInfoRequest(2), failure);
  if (info.rfind(R"({"id":2,"arguments":{)", 0) != 0) {
    if (failure.empty()) failure = "no device information";
    return nullptr;
  }
  if (device_info != nullptr) *device_info = std::move(info);
  return stream;
}

std::string SamServer::Exchange(Stream& stream, const std::string& request, std::string& failure) {
  error_code ec;
  stream.write(net::buffer(request), ec);
  if (!ec) stream.read(buffer_, ec);
  if (ec) {
    failure = "exchange: " + ec.message();
    return {};
  }
  std::string answer = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  return answer;
}

void SamServer::Finish(Stream& stream, std::string& failure) {
  error_code ec;
  stream.write(net::buffer(testing::wire::CloseSuccess(R"({"done":true})")), ec);
  if (!ec) stream.close(ws::close_code::normal, ec);
  if (ec) failure = "close: " + ec.message();
}

std::unique_ptr<SamServer::Stream> SamServer::Accept(std::string& failure) {
  auto stream = std::make_unique<Stream>(io_, tls_);
  error_code ec;
  acceptor_.async_accept(beast::get_lowest_layer(*stream), [&](error_code accepted) {
    if ((ec = accepted)) return;
    stream->next_layer().async_handshake(net::ssl::stream_base::server, [&](error_code secured) {
      if ((ec = secured)) return;
      stream->set_option(ws::stream_base::decorator([](ws::response_type& response) {
        response.set(beast::http::field::sec_websocket_protocol, "kartoz1.1");
      }));
      stream->async_accept([&](error_code upgraded) { ec = upgraded ? upgraded : error_code{}; });
    });
  });
  // The previous session's run left the context stopped for lack of work; without a restart
  // run_for would return at once.
  io_.restart();
  io_.run_for(30s);
  if (!io_.stopped()) {
    // The pending handlers refer to `stream` and `ec` in this frame. Cancelling and closing makes
    // them complete with errors, and the second run lets them finish before the frame goes away.
    acceptor_.cancel();
    beast::get_lowest_layer(*stream).close();
    io_.restart();
    io_.run();
    failure = "no session within 30 s";
    return nullptr;
  }
  if (ec) {
    failure = "session opening: " + ec.message();
    return nullptr;
  }
  stream->text(true);
  return stream;
}

}  // namespace kartozweb::bench
