// Asking a WebSocket server about an address without joining it: a plain GET of the same
// target, with no Upgrade, over the connection the opening has made (proxy tunnel and TLS
// included). A server that keeps channels answers with the status an upgrade would get and
// changes nothing; the diagnostics tool uses it so that it never takes part in a channel.
#pragma once

#include <string>
#include <string_view>

namespace kartozweb::websocket {

struct HttpAnswer {
  unsigned status = 0;  // 426 where the server would accept the upgrade
  std::string reason;   // the status line's reason phrase, as sent
  std::string body;     // its first line at most, at most kProbeBodyLimit bytes
};

inline constexpr std::size_t kProbeBodyLimit = 512;

// How a refused opening handshake is reported, by Open and by the diagnostics tool when it
// tells what Open would report: "server relay.example:443 refused the WebSocket handshake:
// HTTP 409 Conflict".
std::string RefusedHandshakeText(std::string_view where, unsigned status, std::string_view reason);

}  // namespace kartozweb::websocket
