// The least a program can do to serve a SAM session: one thread, synchronous Beast over
// TLS, Boost.JSON, SCardTransmit, and none of the program's limits, checks, logging or
// card monitor. The session benchmark runs it beside the program against the same server
// and the same card and checks its answers the same way: what the program costs per batch
// above this is ours.
//
// Usage: sam_floor HOST PORT TARGET READER   (exit 0 after a close notification and the
// server's close frame)
#include <winscard.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Padded base64url, as the protocol has it.
std::string Encode(const BYTE* data, std::size_t size) {
  // Each round packs up to three bytes into 24 bits and emits four characters, with '=' for a
  // missing byte. The reserve counts whole groups: a 34-byte response gives (34 + 2) / 3 * 4 = 48
  // characters, the last group holding one byte and two '='.
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) n |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Collects six bits per character and emits three bytes after every fourth. The command 00 B0 00
// 00 20 arrives as "ALAAACA=": "ALAA" gives 00 B0 00, and "ACA" is left over when '=' ends the
// loop.
std::vector<BYTE> Decode(std::string_view text) {
  std::vector<BYTE> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    if (++count == 4) {
      out.insert(out.end(), {BYTE(bits >> 16), BYTE(bits >> 8), BYTE(bits)});
      bits = 0;
      count = 0;
    }
  }
  // Two leftover characters hold 12 bits, one byte and 4 padding bits; three hold 18, two bytes
  // and 2 padding bits. For "ACA" bits is 0x80, so the shifts by 10 and 2 give 00 and 20.
  if (count == 2) out.push_back(BYTE(bits >> 4));
  if (count == 3) out.insert(out.end(), {BYTE(bits >> 10), BYTE(bits >> 2)});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT TARGET READER\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], port = argv[2], target = argv[3], reader = argv[4];

  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv == SCARD_S_SUCCESS) {
    rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  }
  if (rv != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "sam floor: %s\n", pcsc_stringify_error(rv));
    return 1;
  }
  // The connect offers both T=0 and T=1, so the header for SCardTransmit has to follow the
  // protocol it settled on.
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;

  net::io_context io;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(net::ssl::verify_peer);
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
  // verify_peer alone checks the certificate chain; this callback also requires the certificate to
  // name the host. It must be in place before the TLS handshake.
  ws.next_layer().set_verify_callback(net::ssl::host_name_verification(host));
  ws.set_option(
      beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "kartoz1.1");
      }));

  beast::error_code ec;
  net::ip::tcp::resolver resolver(io);
  // The first step to fail leaves its error in ec, which skips the later steps and the loop and is
  // printed at the end.
  auto addresses = resolver.resolve(host, port, ec);
  if (!ec) beast::get_lowest_layer(ws).connect(addresses, ec);
  if (!ec) ws.next_layer().handshake(net::ssl::stream_base::client, ec);
  if (!ec) ws.handshake(host + ":" + port, target, ec);
  ws.text(true);

  beast::flat_buffer buffer;
  BYTE response[MAX_BUFFER_SIZE_EXTENDED];
  bool finished = false;
  // Reading goes on after a close notification, because the server's close frame has still to
  // come; it shows up as error::closed and ends the loop.
  while (!ec) {
    ws.read(buffer, ec);
    if (ec) break;
    json::value message = json::parse(beast::buffers_to_string(buffer.data()), ec);
    // read appends to the buffer, so a message left in it would be parsed again in front of the
    // next one.
    buffer.consume(buffer.size());
    if (ec || !message.is_object()) break;
    const json::object& request = message.get_object();
    const json::value* action = request.if_contains("action");
    const std::int64_t kind = action != nullptr && action->is_int64() ? action->get_int64() : 0;
    json::object answer;
    // The id goes in first: the object keeps insertion order, and the server compares the answer
    // as text.
    if (const json::value* id = request.if_contains("id")) answer["id"] = *id;
    if (kind == 1) {
      json::array rapdus;
      for (const json::value& item : request.at("arguments").as_array()) {
        std::vector<BYTE> command = Decode(item.as_string());
        // SCardTransmit takes the capacity in length and overwrites it with the response's size,
        // so it is set anew for each command.
        DWORD length = sizeof response;
        rv = SCardTransmit(card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                           response, &length);
        if (rv != SCARD_S_SUCCESS) break;
        rapdus.emplace_back(Encode(response, length));
      }
      answer["arguments"] = std::move(rapdus);
    } else if (kind == 5) {
      answer["arguments"] = {
          {"device_type", "desktop"}, {"os_name", "linux"}, {"card_reader_name", reader}};
    } else {
      finished = kind == 3 || kind == 4;
      continue;
    }
    ws.write(net::buffer(json::serialize(answer) + "\n"), ec);
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
  // error::closed is the expected end, not a failure; the flag tells a close that followed a
  // notification from one that came without.
  if (!finished || ec != beast::websocket::error::closed) {
    std::fprintf(stderr, "sam floor: %s\n", ec ? ec.message().c_str() : "no close notification");
    return 1;
  }
  return 0;
}
