/*
 * Turns an open TCP connection to a proxy into a tunnel to the endpoint, by an HTTP CONNECT
 * request or a SOCKS5 exchange. Both coroutines return nullopt once the proxy has agreed, and
 * otherwise a ConnectFailed failure whose text begins with the proxy's description. Each step
 * waits for the one before it, and the first error ends the exchange. On success no byte of the
 * proxy's answer is left unread, because whatever uses the stream next takes the following byte as
 * the endpoint's. Neither coroutine sets a deadline or closes the connection; both hold references
 * to their arguments, which must outlive the await.
 */
#include "websocket/tunnel.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "textform/concat.hpp"

namespace kartozweb::websocket::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

std::string Authority(const Endpoint& endpoint) {
  return JoinHostPort(endpoint.host, endpoint.port);
}

// Every 3 input bytes, or part of them, become 4 characters; the extra byte holds the NUL that
// EVP_EncodeBlock appends. For 5 bytes the buffer is 4 * 2 + 1 = 9 and n is 8, so the resize drops
// the NUL. Empty input gives an empty string.
std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Failure ProxyFailure(const ProxyServer& proxy, std::string_view what) {
  return MakeFailure(Error::ConnectFailed, textform::Concat(proxy.Describe(), ": ", what));
}

// Called only for a nonzero code, since zero means the proxy accepted the request.
std::string_view SocksReplyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

// The CONNECT request's destination: the host name as the URL gave it, so that the proxy
// connects to the host that was allowed.
Expected<std::vector<std::uint8_t>, std::string> SocksAddress(const Endpoint& endpoint) {
  std::vector<std::uint8_t> out;
  // Large enough for either family: an IPv4 address fills only the first 4 bytes, an IPv6 address
  // all 16.
  std::array<std::uint8_t, 16> ip{};
  // The leading type byte is 1 for IPv4, 4 for IPv6 and 3 for a name. A host not flagged as an
  // address goes out as a name without being parsed.
  if (endpoint.host_is_ip && ::inet_pton(AF_INET, endpoint.host.c_str(), ip.data()) == 1) {
    out.push_back(1);
    out.insert(out.end(), ip.begin(), ip.begin() + 4);
  } else if (endpoint.host_is_ip && ::inet_pton(AF_INET6, endpoint.host.c_str(), ip.data()) == 1) {
    out.push_back(4);
    out.insert(out.end(), ip.begin(), ip.end());
  } else {
    // The name's length is sent in a single byte, so a longer one would be truncated by the cast
    // below and the proxy would misread what follows.
    if (endpoint.host.size() > 255) return Fail(std::string("host name longer than 255 bytes"));
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(endpoint.host.size()));
    out.insert(out.end(), endpoint.host.begin(), endpoint.host.end());
  }
  // The port goes high byte first: 443 is 0x01BB, sent as 1 and 187.
  out.push_back(static_cast<std::uint8_t>(endpoint.port >> 8));
  out.push_back(static_cast<std::uint8_t>(endpoint.port & 0xFF));
  return out;
}

// Sends version 1, then the user name and the password, each after its length byte: "ab" and "c"
// become 1, 2, 'a', 'b', 1, 'c'. The user name must be set, as it is dereferenced unchecked; a
// missing password is sent with length 0.
net::awaitable<std::optional<Failure>> SocksLogin(beast::tcp_stream& tcp,
                                                  const ProxyServer& proxy) {
  const std::string& user = *proxy.username;
  const std::string& pass = proxy.password.value_or("");
  if (user.size() > 255 || pass.size() > 255) {
    co_return ProxyFailure(proxy, "username or password longer than 255 bytes");
  }
  std::vector<std::uint8_t> login{1, static_cast<std::uint8_t>(user.size())};
  login.insert(login.end(), user.begin(), user.end());
  login.push_back(static_cast<std::uint8_t>(pass.size()));
  login.insert(login.end(), pass.begin(), pass.end());
  error_code ec;
  co_await net::async_write(tcp, net::buffer(login), net::redirect_error(net::use_awaitable, ec));
  std::array<std::uint8_t, 2> answer{};
  // Skipped after a failed write, so that ec still holds the first error when it is reported
  // below.
  if (!ec)
    co_await net::async_read(tcp, net::buffer(answer), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return ProxyFailure(proxy, textform::Concat("login failed: ", ec.message()));
  if (answer[1] != 0) co_return ProxyFailure(proxy, "rejected the username and password");
  co_return std::nullopt;
}

// Reads the rest of a CONNECT reply (after its first four bytes) so the tunnel starts
// with the endpoint's first byte.
net::awaitable<error_code> SkipBoundAddress(beast::tcp_stream& tcp, std::uint8_t type) {
  error_code ec;
  // The type decides how long the address is, so with an unknown one the end of the reply cannot
  // be found.
  if (type != 1 && type != 3 && type != 4) co_return make_error_code(net::error::invalid_argument);
  std::size_t length = type == 1 ? 4 : type == 4 ? 16 : 0;
  // A name carries its own length in one byte ahead of it. If that read fails, the length stays 0
  // and ec stops the next read.
  if (type == 3) {
    std::array<std::uint8_t, 1> size{};
    co_await net::async_read(tcp, net::buffer(size), net::redirect_error(net::use_awaitable, ec));
    length = size[0];
  }
  // Two more bytes for the port that follows the address: 6 in all for IPv4, 18 for IPv6.
  std::vector<std::uint8_t> rest(length + 2);
  if (!ec)
    co_await net::async_read(tcp, net::buffer(rest), net::redirect_error(net::use_awaitable, ec));
  co_return ec;
}

}  // namespace

net::awaitable<std::optional<Failure>> OpenHttpTunnel(beast::tcp_stream& tcp,
                                                      const ProxyServer& proxy,
                                                      const Endpoint& endpoint) {
  std::string authority = Authority(endpoint);
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  // Without a user name no credentials are sent, even if a password is set; a user name alone is
  // encoded with a trailing colon.
  if (proxy.username) {
    request.set(
        http::field::proxy_authorization,
        "Basic " + Base64(textform::Concat(*proxy.username, ":", proxy.password.value_or(""))));
  }
  error_code ec;
  co_await http::async_write(tcp, request, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return ProxyFailure(proxy, textform::Concat("sending CONNECT failed: ", ec.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer's header is all there is before the tunnel
  co_await http::async_read(tcp, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return ProxyFailure(proxy, textform::Concat("no answer to CONNECT: ", ec.message()));
  const auto& response = parser.get();
  // Integer division accepts any status from 200 to 299; 407 gives 4 and is reported with the
  // proxy's own reason text.
  if (response.result_int() / 100 != 2) {
    co_return MakeFailure(
        Error::ConnectFailed,
        textform::Concat(proxy.Describe(), " refused CONNECT to ", authority, ": ",
                         response.result_int(), " ", std::string_view(response.reason())));
  }
  // Bytes after the header would belong to the endpoint, which has nothing to say yet.
  if (buffer.size() != 0) co_return ProxyFailure(proxy, "sent data after its CONNECT answer");
  co_return std::nullopt;
}

net::awaitable<std::optional<Failure>> OpenSocksTunnel(beast::tcp_stream& tcp,
                                                       const ProxyServer& proxy,
                                                       const Endpoint& endpoint) {
  // Built before anything is sent, so a host name that does not fit fails without any exchange
  // with the proxy.
  auto address = SocksAddress(endpoint);
  if (!address) co_return ProxyFailure(proxy, address.error());
  // Method 0: no authentication; method 2: username and password.
  std::vector<std::uint8_t> greeting =
      proxy.username ? std::vector<std::uint8_t>{5, 2, 0, 2} : std::vector<std::uint8_t>{5, 1, 0};
  error_code ec;
  co_await net::async_write(tcp, net::buffer(greeting),
                            net::redirect_error(net::use_awaitable, ec));
  std::array<std::uint8_t, 2> choice{};
  if (!ec)
    co_await net::async_read(tcp, net::buffer(choice), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return ProxyFailure(proxy, textform::Concat("greeting failed: ", ec.message()));
  if (choice[0] != 5) co_return ProxyFailure(proxy, "does not speak SOCKS5");
  // The proxy picks the method: it may choose 0 although a login was offered, and then none is
  // sent. Choosing 2 when no user name is configured falls through to the refusal below.
  if (choice[1] == 2 && proxy.username) {
    std::optional<Failure> failure = co_await SocksLogin(tcp, proxy);
    if (failure) co_return failure;
  } else if (choice[1] != 0) {
    co_return ProxyFailure(proxy, proxy.username ? "accepts none of our authentication methods"
                                                 : "requires authentication");
  }

  // Version 5, command 1 (CONNECT) and a reserved zero; the address type, address and port follow.
  std::vector<std::uint8_t> request{5, 1, 0};
  request.insert(request.end(), address->begin(), address->end());
  co_await net::async_write(tcp, net::buffer(request), net::redirect_error(net::use_awaitable, ec));
  std::array<std::uint8_t, 4> reply{};
  if (!ec)
    co_await net::async_read(tcp, net::buffer(reply), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return ProxyFailure(proxy, textform::Concat("CONNECT failed: ", ec.message()));
  // Checked before the rest of the reply is read, so a refusal is reported with its reason even if
  // the proxy sends no more.
  if (reply[1] != 0) {
    co_return MakeFailure(Error::ConnectFailed,
                          textform::Concat(proxy.Describe(), " refused CONNECT to ",
                                           Authority(endpoint), ": ", SocksReplyText(reply[1])));
  }
  // The fourth byte is the type of the address the proxy reports. Its value is not needed, but
  // bytes left unread would be taken for the endpoint's first ones.
  ec = co_await SkipBoundAddress(tcp, reply[3]);
  if (ec)
    co_return ProxyFailure(proxy, textform::Concat("CONNECT reply cut short: ", ec.message()));
  co_return std::nullopt;
}

}  // namespace kartozweb::websocket::detail
