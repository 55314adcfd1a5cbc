// The messages the tests, storms and benchmarks exchange with the program, written once:
// what a relay playing the page sends and expects on the page channel, and what a SAM
// server sends and expects. Each builder gives the exact text, keys in the program's order,
// so that a test can send it or compare a received message with it.
//
// Strings passed in (endpoints, error messages) are written as given: a test that wants
// characters escaped writes them escaped. Raw JSON arguments (`cause_args`, `result`,
// `data`) are inserted unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "textform/bytes.hpp"

namespace kartozweb::testing::wire {

// --- the page channel ---

// A state the relay reports to the program: {"method":"STATE",...}, no id.
std::string RelayState(std::string_view state);  // "CONNECTED", "DISCONNECTED"
// A state the program reports to the page: {"id":null,"method":"STATE",...}, with a
// "reason" when one is given.
std::string ProgramState(std::string_view state,
                         std::string_view reason = {});  // "READY", "NO_CARD", ...
// The program's version notification.
std::string Version(std::string_view version = "1.4.0");
// The page's request for a session with the SAM server at `endpoint`.
std::string EndpointRequest(int id, std::string_view endpoint);
// The start of the program's response to request `id`, for waits that match a prefix.
std::string ResponseTo(int id);
// The program's response to request `id` once the session has ended; "reason" last when
// one is given.
std::string SessionResult(int id, std::string_view finish_status, int cause,
                          std::string_view cause_args, bool retry_enabled, std::string_view result,
                          std::string_view reason = {});
std::string SessionSuccess(int id, std::string_view result = "null");
// A session the program failed: cause_args null, no retry, no result.
std::string SessionFailure(int id, int cause, std::string_view reason);
// A session the server failed, with the program's reason when the card failed in it.
std::string SessionVerdict(int id, int cause, std::string_view cause_args, bool retry_enabled,
                           std::string_view reason = {});

// --- the SAM channel ---

// ["<base64url>",...] of each item.
std::string Base64List(const std::vector<Bytes>& items);

std::string DeviceInfoRequest(int id);
std::string ApduBatch(int id, const std::vector<Bytes>& commands);
// The program's answer to a batch (without the line end the program writes after it).
std::string ApduAnswers(int id, const std::vector<Bytes>& answers);
// The notifications that end a session; `result` empty leaves the key out.
std::string CloseSuccess(std::string_view result = {});
std::string CloseFailure(int cause, std::string_view cause_args = "[]", bool retry_enabled = false);
// An error report; with `id` >= 0 the error answers that request (the program's form).
std::string ErrorReport(int code, std::string_view message, int id = -1,
                        std::string_view data = "null");

}  // namespace kartozweb::testing::wire
