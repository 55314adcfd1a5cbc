// The page channel's wire format: one JSON object per WebSocket text message.
//
//   notification  {"id":null,"method":"STATE","params":{"state":"READY"}}
//   request       {"id":7,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://..."}}
//   response
//   {"id":7,"result":{"finish_status":"FAILURE","cause":1011,...,"reason":"SAM_UNREACHABLE"}}
//
// Decoding is strict about types and lenient about letter case of keys and unknown keys.
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errors/expected.hpp"
#include "proxy/errors.hpp"

namespace kartozweb::proxy {

// Page-channel state; the remote ones (Connected, Disconnected) come from the page, the
// others from us.
enum class State { Connected, Disconnected, ReaderDisconnected, NoCard, Ready };

// "CONNECTED", "DISCONNECTED", "READER_DISCONNECTED", "NO_CARD", "READY".
std::string_view WireText(State state);
// The state whose wire text is exactly `text`; nothing for any other text.
std::optional<State> ParseState(std::string_view text);
bool isRemote(State state);

// Which part failed, as we tell the page beside a state or a session answer. Pages written
// before it existed ignore the key, so it only ever adds to what they already read.
enum class Reason {
  EndpointNotAllowed,  // our allow-list refused the SAM server's address
  SamUnreachable,      // DNS, TCP, proxy, refused handshake, opening limit
  SamTls,              // the server's certificate does not validate, or no TLS
  SamGone,             // the server went away mid-session
  SamSubprotocol,      // the server did not select our subprotocol
  SamProtocol,         // the server broke the protocol
  CardUnavailable,     // the card or the reader failed during the session
  ServiceUnavailable,  // the smart-card service is not there, or failed
};

// "ENDPOINT_NOT_ALLOWED", "SAM_UNREACHABLE", ..., "SERVICE_UNAVAILABLE".
std::string_view WireText(Reason reason);

using FinishStatus = std::string;
inline constexpr std::string_view kFinishSuccess = "SUCCESS";
inline constexpr std::string_view kFinishFailure = "FAILURE";

inline constexpr std::string_view kMethodState = "STATE";
inline constexpr std::string_view kMethodVersion = "VERSION";
inline constexpr std::string_view kMethodSamServerEndpoint = "SAMSERVER_ENDPOINT";

// The envelope of requests and notifications.
struct RawRequest {
  std::optional<std::uint64_t> id;  // absent or null: a notification
  std::string method;
  std::optional<std::string> params;  // exact JSON text; nullopt when the key is missing
};

struct StateNotification {
  State state = State::Disconnected;
  std::optional<Reason> reason =
      std::nullopt;  // only with READER_DISCONNECTED, when the service is gone
};

// A state notification as the page sent it: its text is any string until it has been
// checked against ours, and a text that is not one of ours is logged as the page sent it.
struct ReceivedState {
  std::string text;
};

struct VersionNotification {
  std::string version;
};

struct EndpointRequest {
  std::uint64_t id = 0;  // from the envelope, never from the params
  std::string endpoint;
};

struct EndpointResponse {
  FinishStatus finish_status;
  std::int64_t cause = 0;
  std::optional<std::vector<std::string>> cause_args;  // each element's JSON text
  bool retry_enabled = false;
  std::optional<std::string> result;  // JSON text passed through
  std::optional<Reason> reason =
      std::nullopt;  // when we failed the session, or the card failed in it
};

// Decoders. Each logs its failure and gives Error::Protocol.
Expected<RawRequest> decodeRawRequest(std::string_view message);
std::error_code decodeParams(ReceivedState& target, const RawRequest& request);
std::error_code decodeParams(VersionNotification& target, const RawRequest& request);
std::error_code decodeParams(EndpointRequest& target, const RawRequest& request);

// Params first, then the identifier rule.
template <class Params>
Expected<std::uint64_t> decodeRequest(Params& target, const RawRequest& request);
template <class Params>
std::error_code decodeNotification(Params& target, const RawRequest& request);

// Encoders: the exact bytes that go on the wire.
std::string EncodeParams(const StateNotification& params);
std::string EncodeParams(const VersionNotification& params);
std::string EncodeNotification(std::string_view method, std::string_view params_json);
std::string EncodeResponse(std::uint64_t id, const EndpointResponse& result);

// Readable forms for log lines.
std::string Describe(const RawRequest& request);
std::string Describe(const ReceivedState& params);
std::string Describe(const VersionNotification& params);
std::string Describe(const EndpointRequest& params);

}  // namespace kartozweb::proxy
