// The page channel's wire format: one JSON object per WebSocket text message.
//
//   notification  {"id":null,"method":"STATE","params":{"state":"READY"}}
//   request       {"id":7,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":"wss://..."}}
//   response      {"id":7,"result":{"finish_status":"FAILURE","cause":1011,...}}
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

// Page-channel state; remote values come from the page, local values from us.
using State = std::string;
inline constexpr std::string_view StateConnected = "CONNECTED";
inline constexpr std::string_view StateDisconnected = "DISCONNECTED";
inline constexpr std::string_view StateReaderDisconnected = "READER_DISCONNECTED";
inline constexpr std::string_view StateNoCard = "NO_CARD";
inline constexpr std::string_view StateReady = "READY";

bool isRemote(std::string_view state);

using FinishStatus = std::string;
inline constexpr std::string_view FinishSuccess = "SUCCESS";
inline constexpr std::string_view FinishFailure = "FAILURE";

inline constexpr std::string_view MethodState = "STATE";
inline constexpr std::string_view MethodVersion = "VERSION";
inline constexpr std::string_view MethodSamServerEndpoint = "SAMSERVER_ENDPOINT";

// The envelope of requests and notifications.
struct rawRequest {
  std::optional<std::uint64_t> ID;    // absent or null: a notification
  std::string Method;
  std::optional<std::string> Params;  // exact JSON text; nullopt when the key is missing
};

struct StateNotification {
  ::kartozweb::proxy::State State;
};

struct VersionNotification {
  std::string Version;
};

struct EndpointRequest {
  std::uint64_t ID = 0;  // from the envelope, never from the params
  std::string Endpoint;
};

struct EndpointResponse {
  ::kartozweb::proxy::FinishStatus FinishStatus;
  std::int64_t Cause = 0;
  std::optional<std::vector<std::string>> CauseArgs;  // each element's JSON text
  bool RetryEnabled = false;
  std::optional<std::string> Result;                   // JSON text passed through
};

// Decoders. Each logs its failure and gives Error::Protocol.
Expected<rawRequest> decodeRawRequest(std::string_view message);
std::error_code decodeParams(StateNotification& target, const rawRequest& request);
std::error_code decodeParams(VersionNotification& target, const rawRequest& request);
std::error_code decodeParams(EndpointRequest& target, const rawRequest& request);

// Params first, then the identifier rule.
template <class Params>
Expected<std::uint64_t> decodeRequest(Params& target, const rawRequest& request);
template <class Params>
std::error_code decodeNotification(Params& target, const rawRequest& request);

// Encoders: the exact bytes that go on the wire.
std::string encodeParams(const StateNotification& params);
std::string encodeParams(const VersionNotification& params);
std::string encodeNotification(std::string_view method, std::string_view params_json);
std::string encodeResponse(std::uint64_t id, const EndpointResponse& result);

// Readable forms for log lines.
std::string Describe(const rawRequest& request);
std::string Describe(const StateNotification& params);
std::string Describe(const VersionNotification& params);
std::string Describe(const EndpointRequest& params);

}  // namespace kartozweb::proxy
