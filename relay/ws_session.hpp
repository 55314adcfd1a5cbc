// One end of a channel as a WebSocket: joins the channel, accepts the upgrade, reads
// messages one at a time and writes its queue one message at a time. Beast inside: include
// only from the relay's server files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "relay/answer.hpp"
#include "relay/http_reply.hpp"
#include "relay/route.hpp"

namespace kartozweb::relay {

struct ServerState;

// Limit on one message from the helper: its answers are far smaller (the SAM server's
// result it passes on is limited to 15360 bytes).
inline constexpr std::size_t kHelperMessageLimit = 65536;

// Which end of which channel a session is, and whose (the source address it counts against).
struct WsEnd {
  std::string id;
  Side side = Side::Page;
  std::string source;
};

// `request` has passed the checks before the upgrade (AnswerEnd said Upgrade, or
// CloseAfterUpgrade: then `refusal` is that answer, and the socket is closed with it at
// once). The end joins its channel when the upgrade is complete.
template <class Stream>
void StartWebSocket(Stream stream, http::request<http::string_body> request, WsEnd end,
                    std::shared_ptr<ServerState> state, std::optional<EndAnswer> refusal);

extern template void StartWebSocket<PlainStream>(PlainStream, http::request<http::string_body>,
                                                 WsEnd, std::shared_ptr<ServerState>,
                                                 std::optional<EndAnswer>);
extern template void StartWebSocket<TlsStream>(TlsStream, http::request<http::string_body>, WsEnd,
                                               std::shared_ptr<ServerState>,
                                               std::optional<EndAnswer>);

}  // namespace kartozweb::relay
