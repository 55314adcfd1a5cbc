// The probe's request and answer over an opened transport (internal to the package).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "websocket/endpoint.hpp"
#include "websocket/failure.hpp"
#include "websocket/http_probe.hpp"
#include "websocket/transport.hpp"

namespace kartozweb::websocket::detail {

// Writes the GET for `endpoint`'s target and reads the answer's head and the start of its
// body into `answer`; a ConnectFailed failure when either fails or the answer is not HTTP.
boost::asio::awaitable<std::optional<Failure>> ProbeWithoutUpgrade(Transport& transport,
                                                                   const Endpoint& endpoint,
                                                                   HttpAnswer& answer);

}  // namespace kartozweb::websocket::detail
