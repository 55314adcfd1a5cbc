// Host and port checks shared by endpoint and proxy URLs (internal to the package).
#pragma once

#include <boost/url/url_view.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "errors/expected.hpp"

namespace kartozweb::websocket::detail {

struct HostPort {
  std::string host;     // IPv6 without brackets
  std::string written;  // the encoded host as written, brackets kept
  bool is_ip = false;
  std::optional<std::uint16_t> port;  // absent when the URL gives none
};

// The URL's host and port, refused when the host is missing, percent-encoded or holds
// characters outside letters, digits, '.', '-' (IPv6 literals in brackets excepted), or
// when a port is given that is not a number in 1..65535.
Expected<HostPort, std::string> ReadHostPort(const boost::urls::url_view& url);

}  // namespace kartozweb::websocket::detail
