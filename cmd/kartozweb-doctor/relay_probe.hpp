// Opening the page channel as the program does, through the same connection code: the
// proxy the environment names (CONNECT or SOCKS5), TLS with the program's settings and the
// WebSocket opening handshake, each step shown with its outcome and time. No message is
// sent; an opened connection is closed at once with status 1000. What fails here fails in
// the program with the same environment and launch URI.
//
// Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "cmd/kartozweb-doctor/report.hpp"

namespace kartozweb::doctor {

// A plain-words hint for a failure text of the connection layer; empty when there is none.
std::string HintFor(std::string_view failure_text);

// Opens `address` as the page channel would and reports each step and the outcome with
// their times; a failure names the step, with the program's own line and a hint.
void ReportRelayOpening(Report& report, const std::string& address);

}  // namespace kartozweb::doctor
