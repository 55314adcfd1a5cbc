#include "proxy/protocol.hpp"

#include "json/json.hpp"
#include "logging/logger.hpp"
#include "textform/forms.hpp"

namespace kartozweb::proxy {
namespace {

using logging::Log;

// Parses the params text as an object (or null) and gives its members.
Expected<std::vector<json::Member>, std::string> ParamsMembers(const rawRequest& request) {
  if (!request.Params) return Fail(std::string("unexpected end of JSON input"));
  auto parsed = json::ParseWhole(*request.Params);
  if (!parsed) return Fail(parsed.error());
  if (parsed->value.is_null()) return std::vector<json::Member>{};
  if (!parsed->value.is_object()) {
    return Fail("cannot read " + std::string(parsed->text.substr(0, 40)) + " as an object");
  }
  return json::ObjectMembers(parsed->text);
}

template <class Params, class Fill>
std::error_code DecodeParamsWith(Params& target, const rawRequest& request, Fill fill) {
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

bool isRemote(std::string_view state) { return state == StateConnected || state == StateDisconnected; }

Expected<rawRequest> decodeRawRequest(std::string_view message) {
  std::string error;
  rawRequest request;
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
      return std::optional<std::string>(std::string(text));
    };
    std::optional<std::string> params;
    json::ReadField(members, "id", json::ReadUint64, request.ID, error) &&
        json::ReadField(members, "method", json::ReadString, request.Method, error) &&
        json::ReadField(members, "params", raw, params, error);
    request.Params = std::move(params);
  }
  if (!error.empty()) {
    Log("proxy: failed to decode request: ", error);
    Log("proxy: tried to decode: ", textform::Quote(message));
    return Fail(Error::Protocol);
  }
  return request;
}

std::error_code decodeParams(StateNotification& target, const rawRequest& request) {
  return DecodeParamsWith(target, request, [&](const auto& members, std::string& error) {
    json::ReadField(members, "state", json::ReadString, target.State, error);
  });
}

std::error_code decodeParams(VersionNotification& target, const rawRequest& request) {
  return DecodeParamsWith(target, request, [&](const auto& members, std::string& error) {
    json::ReadField(members, "version", json::ReadString, target.Version, error);
  });
}

std::error_code decodeParams(EndpointRequest& target, const rawRequest& request) {
  return DecodeParamsWith(target, request, [&](const auto& members, std::string& error) {
    json::ReadField(members, "endpoint", json::ReadString, target.Endpoint, error);
  });
}

template <class Params>
Expected<std::uint64_t> decodeRequest(Params& target, const rawRequest& request) {
  if (std::error_code ec = decodeParams(target, request)) return Fail(ec);
  if (request.ID) return *request.ID;
  Log("proxy: request without an ID");
  Log("proxy: tried to decode: ", Describe(request));
  return Fail(Error::Protocol);
}

template <class Params>
std::error_code decodeNotification(Params& target, const rawRequest& request) {
  if (std::error_code ec = decodeParams(target, request)) return ec;
  if (!request.ID) return {};
  Log("proxy: notification with an ID");
  Log("proxy: tried to decode: ", Describe(request));
  return Error::Protocol;
}

template Expected<std::uint64_t> decodeRequest(EndpointRequest&, const rawRequest&);
template std::error_code decodeNotification(StateNotification&, const rawRequest&);
template std::error_code decodeNotification(VersionNotification&, const rawRequest&);

std::string encodeParams(const StateNotification& params) {
  return json::Writer().BeginObject().Key("state").String(params.State).EndObject().Take();
}

std::string encodeParams(const VersionNotification& params) {
  return json::Writer().BeginObject().Key("version").String(params.Version).EndObject().Take();
}

std::string encodeNotification(std::string_view method, std::string_view params_json) {
  return json::Writer()
      .BeginObject()
      .Key("id").Null()
      .Key("method").String(method)
      .Key("params").Raw(params_json)
      .EndObject()
      .Take();
}

std::string encodeResponse(std::uint64_t id, const EndpointResponse& result) {
  json::Writer w;
  w.BeginObject().Key("id").Uint(id).Key("result").BeginObject();
  w.Key("finish_status").String(result.FinishStatus);
  w.Key("cause").Int(result.Cause);
  w.Key("cause_args");
  if (result.CauseArgs) {
    w.BeginArray();
    for (const std::string& arg : *result.CauseArgs) w.Raw(arg);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("retry_enabled").Bool(result.RetryEnabled);
  w.Key("result");
  if (result.Result) {
    w.Raw(*result.Result);
  } else {
    w.Null();
  }
  return w.EndObject().EndObject().Take();
}

std::string Describe(const rawRequest& request) {
  return "{ID:" + (request.ID ? std::to_string(*request.ID) : std::string("<nil>")) +
         " Method:" + request.Method + " Params:" + request.Params.value_or("") + "}";
}

std::string Describe(const StateNotification& params) { return "{State:" + params.State + "}"; }

std::string Describe(const VersionNotification& params) { return "{Version:" + params.Version + "}"; }

std::string Describe(const EndpointRequest& params) {
  return "{ID:" + std::to_string(params.ID) + " Endpoint:" + params.Endpoint + "}";
}

}  // namespace kartozweb::proxy
