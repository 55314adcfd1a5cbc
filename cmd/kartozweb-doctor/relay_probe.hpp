// Asking the relay about the page channel the way the program would reach it, through the
// same connection code: the proxy the environment names (CONNECT or SOCKS5), TLS with the
// program's settings, each step shown with its outcome and time. In place of the WebSocket
// opening handshake it sends a plain GET of the channel's address, which a relay answers
// with the status an upgrade would get without joining, counting or ending anything: a
// page waiting on that channel sees nothing of the probe. What fails here fails in the
// program with the same environment and launch URI.
//
// Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "cmd/kartozweb-doctor/report.hpp"

namespace kartozweb::doctor {

// What the report has shown about the way to the relay, so that a hint names only what
// is there.
struct ProbeContext {
  bool proxied = false;  // a proxy is used
};

// A plain-words hint for a failure text of the connection layer; empty when there is none.
std::string HintFor(std::string_view failure_text, const ProbeContext& context);

// A relay's answer to the probe in words: what it means and what to do; empty for a status
// no relay sends.
std::string RelayAnswerInWords(unsigned status);

// Probes `address` and reports each step and the relay's answer with their times; a
// failure names the step, with the program's own line, what it means and a hint.
void ReportRelayOpening(Report& report, const std::string& address, const ProbeContext& context);

}  // namespace kartozweb::doctor
