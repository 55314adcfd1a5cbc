#include "proxy/protocol.hpp"

#include "json/json.hpp"
#include "logging/logger.hpp"
#include "textform/forms.hpp"

namespace kartozweb::proxy {
namespace {

using logging::Log;

// Parses the params text as an object (or null) and gives its members.
Expected<std::vector<json::Member>, std::string> ParamsMembers(const RawRequest& request) {
  // Missing params are an error, while a null below counts as an object without members.
  if (!request.params) return Fail(std::string("unexpected end of JSON input"));
  auto parsed = json::ParseWhole(*request.params);
  if (!parsed) return Fail(parsed.error());
  if (parsed->value.is_null()) return std::vector<json::Member>{};
  if (!parsed->value.is_object()) {
    // Only the first 40 bytes are quoted, which keeps the log line short.
    return Fail("cannot read " + std::string(parsed->text.substr(0, 40)) + " as an object");
  }
  return json::ObjectMembers(parsed->text);
}

// Shared body of the decodeParams overloads: `fill` reads the fields and reports through `error`,
// where an empty text means success. On failure the target may be partly filled, and it is logged
// in that condition.
template <class Params, class Fill>
std::error_code DecodeParamsWith(Params& target, const RawRequest& request, Fill fill) {
  std::string error;
  auto members = ParamsMembers(request);
  if (!members) {
    error = members.error();
  } else {
    fill(*members, error);
  }
  if (error.empty()) return {};
  Log("proxy: failed to decode params: ", error);
  Log("proxy: tried to decode: ", Describe(target));
  return Error::Protocol;
}

}  // namespace

std::string_view WireText(State state) {
  switch (state) {
    case State::Connected: return "CONNECTED";
    case State::Disconnected: return "DISCONNECTED";
    case State::ReaderDisconnected: return "READER_DISCONNECTED";
    case State::NoCard: return "NO_CARD";
    case State::Ready: return "READY";
  }
  return "";  // not a State: the switch names every one
}

std::optional<State> ParseState(std::string_view text) {
  for (State state : {State::Connected, State::Disconnected, State::ReaderDisconnected,
                      State::NoCard, State::Ready}) {
    if (text == WireText(state)) return state;
  }
  return std::nullopt;
}

std::string_view WireText(Reason reason) {
  switch (reason) {
    case Reason::EndpointNotAllowed: return "ENDPOINT_NOT_ALLOWED";
    case Reason::SamUnreachable: return "SAM_UNREACHABLE";
    case Reason::SamTls: return "SAM_TLS";
    case Reason::SamGone: return "SAM_GONE";
    case Reason::SamSubprotocol: return "SAM_SUBPROTOCOL";
    case Reason::SamProtocol: return "SAM_PROTOCOL";
    case Reason::CardUnavailable: return "CARD_UNAVAILABLE";
    case Reason::ServiceUnavailable: return "SERVICE_UNAVAILABLE";
  }
  return "";  // not a Reason: the switch names every one
}

// The states the other end may report; Client::handleMessage answers any other, even a well-formed
// "READY", with Error::Protocol.
bool isRemote(State state) { return state == State::Connected || state == State::Disconnected; }

Expected<RawRequest> decodeRawRequest(std::string_view message) {
  std::string error;
  RawRequest request;
  auto parsed = json::ParseWhole(message);
  if (!parsed) {
    error = parsed.error();
  } else if (!parsed->value.is_object()) {
    error = "cannot read " + std::string(parsed->text.substr(0, 40)) + " as an object";
  } else {
    auto members = json::ObjectMembers(parsed->text);
    // Unlike every other field, a null "params" is kept: it stands for no parameters, while
    // a request without "params" cannot be decoded.
    auto raw = [](std::string_view text) -> Expected<std::optional<std::string>, std::string> {
      // Copies the text, so the request does not depend on the message's storage.
      return std::optional<std::string>(std::string(text));
    };
    std::optional<std::string> params;
    // Reading stops at the first field that returns false. The outcome is judged below by `error`,
    // not by the value of this chain.
    json::ReadField(members, "id", json::ReadUint64, request.id, error) &&
        json::ReadField(members, "method", json::ReadString, request.method, error) &&
        json::ReadField(members, "params", raw, params, error);
    request.params = std::move(params);
  }
  if (!error.empty()) {
    Log("proxy: failed to decode request: ", error);
    Log("proxy: tried to decode: ", textform::Quote(message));
    return Fail(Error::Protocol);
  }
  return request;
}

std::error_code decodeParams(ReceivedState& target, const RawRequest& request) {
  return DecodeParamsWith(target, request, [&](const auto& members, std::string& error) {
    json::ReadField(members, "state", json::ReadString, target.text, error);
  });
}

std::error_code decodeParams(VersionNotification& target, const RawRequest& request) {
  return DecodeParamsWith(target, request, [&](const auto& members, std::string& error) {
    json::ReadField(members, "version", json::ReadString, target.version, error);
  });
}

std::error_code decodeParams(EndpointRequest& target, const RawRequest& request) {
  return DecodeParamsWith(target, request, [&](const auto& members, std::string& error) {
    json::ReadField(members, "endpoint", json::ReadString, target.endpoint, error);
  });
}

// Params are decoded before the id is checked, so a message wrong in both reports its params. The
// id is returned, not stored in the target; the caller does that.
template <class Params>
Expected<std::uint64_t> decodeRequest(Params& target, const RawRequest& request) {
  if (std::error_code ec = decodeParams(target, request)) return Fail(ec);
  if (request.id) return *request.id;
  Log("proxy: request without an ID");
  Log("proxy: tried to decode: ", Describe(request));
  return Fail(Error::Protocol);
}

// The mirror image of decodeRequest: here an id is the error. By then the target is already
// filled, so callers must go by the returned code.
template <class Params>
std::error_code decodeNotification(Params& target, const RawRequest& request) {
  if (std::error_code ec = decodeParams(target, request)) return ec;
  if (!request.id) return {};
  Log("proxy: notification with an ID");
  Log("proxy: tried to decode: ", Describe(request));
  return Error::Protocol;
}

// The templates are defined in this file, so other files can link only against the instances
// listed here. A new message type needs its own line.
template Expected<std::uint64_t> decodeRequest(EndpointRequest&, const RawRequest&);
template std::error_code decodeNotification(ReceivedState&, const RawRequest&);
template std::error_code decodeNotification(VersionNotification&, const RawRequest&);

std::string EncodeParams(const StateNotification& params) {
  json::Writer w;
  w.BeginObject().Key("state").String(WireText(params.state));
  if (params.reason) w.Key("reason").String(WireText(*params.reason));
  return w.EndObject().Take();
}

std::string EncodeParams(const VersionNotification& params) {
  return json::Writer().BeginObject().Key("version").String(params.version).EndObject().Take();
}

std::string EncodeNotification(std::string_view method, std::string_view params_json) {
  return json::Writer()
      .BeginObject()
      .Key("id")
      .Null()
      .Key("method")
      .String(method)
      .Key("params")
      .Raw(params_json)
      .EndObject()
      .Take();
}

std::string EncodeResponse(std::uint64_t id, const EndpointResponse& result) {
  json::Writer w;
  w.BeginObject().Key("id").Uint(id).Key("result").BeginObject();
  w.Key("finish_status").String(result.finish_status);
  w.Key("cause").Int(result.cause);
  w.Key("cause_args");
  if (result.cause_args) {
    w.BeginArray();
    for (const std::string& arg : *result.cause_args) w.Raw(arg);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("retry_enabled").Bool(result.retry_enabled);
  w.Key("result");
  if (result.result) {
    w.Raw(*result.result);
  } else {
    w.Null();
  }
  // Last and only when known, so that every earlier key stays where pages find it.
  if (result.reason) w.Key("reason").String(WireText(*result.reason));
  return w.EndObject().EndObject().Take();
}

// For log lines only, not JSON. Id 7, method "m" and null params give {ID:7 Method:m Params:null};
// with params missing, nothing follows the last colon.
std::string Describe(const RawRequest& request) {
  return "{ID:" + (request.id ? std::to_string(*request.id) : std::string("<nil>")) +
         " Method:" + request.method + " Params:" + request.params.value_or("") + "}";
}

std::string Describe(const ReceivedState& params) { return "{State:" + params.text + "}"; }

std::string Describe(const VersionNotification& params) {
  return "{Version:" + params.version + "}";
}

std::string Describe(const EndpointRequest& params) {
  return "{ID:" + std::to_string(params.id) + " Endpoint:" + params.endpoint + "}";
}

}  // namespace kartozweb::proxy
