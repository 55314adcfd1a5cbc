// What follows the launch checks: the long-lived components, the main loop, the shutdown.
#pragma once

#include <string>
#include <string_view>

#include "cmd/kartozweb/config.hpp"
#include "websocket/failure.hpp"

namespace kartozweb::app {

// The start of the fatal line when the page channel cannot be opened; the rest is the
// connection's failure text. The diagnostics tool quotes the same line.
inline constexpr std::string_view kPageChannelFailed = "Failed to create proxy client: ";

// The relay's answer to a helper that comes after the page stopped waiting for it (the
// user took too long at the browser's prompt, or left): nothing is wrong with the relay,
// and the one thing to do is to load the page again.
inline constexpr unsigned kPageRequestExpiredStatus = 410;
inline constexpr std::string_view kPageRequestExpired =
    "the page's request expired: reload the page";

inline bool PageRequestExpired(const websocket::Failure& failure) {
  return failure.code == websocket::Error::ConnectFailed &&
         failure.http_status == kPageRequestExpiredStatus;
}

// What the fatal line says after kPageChannelFailed.
inline std::string PageChannelFailureText(const websocket::Failure& failure) {
  return PageRequestExpired(failure) ? std::string(kPageRequestExpired) : failure.text;
}

// Runs the program for an accepted page-channel address; returns the exit status. `cfg`
// is the configuration the launch was checked with: every SAM endpoint is checked with it.
int StartComponents(const std::string& page_channel_address, const std::string& unique_id,
                    const Config& cfg);

}  // namespace kartozweb::app
