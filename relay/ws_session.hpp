// One end of a channel as a WebSocket: joins the channel, accepts the upgrade, reads
// messages one at a time and writes its queue one message at a time. Beast inside: include
// only from the relay's server files.
#pragma once

#include <memory>
#include <string>

#include "relay/http_reply.hpp"
#include "relay/route.hpp"

namespace kartozweb::relay {

struct ServerState;

// Limit on one message from the helper: its answers are far smaller (the SAM server's
// result it passes on is limited to 15360 bytes).
inline constexpr std::size_t kHelperMessageLimit = 65536;

// `request` has passed the checks before the upgrade; the channel decides whether the end
// is free (else 409 or 503 is answered instead of the upgrade).
template <class Stream>
void StartWebSocket(Stream stream, http::request<http::string_body> request, std::string id, Side side,
                    std::shared_ptr<ServerState> state);

extern template void StartWebSocket<PlainStream>(PlainStream, http::request<http::string_body>, std::string, Side,
                                                 std::shared_ptr<ServerState>);
extern template void StartWebSocket<TlsStream>(TlsStream, http::request<http::string_body>, std::string, Side,
                                               std::shared_ptr<ServerState>);

}  // namespace kartozweb::relay
