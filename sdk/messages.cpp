#include "sdk/messages.hpp"

#include "json/json.hpp"
#include "logging/logger.hpp"
#include "sdk/redact.hpp"
#include "textform/forms.hpp"
#include "toolchain/compiler.hpp"

namespace kartozweb::sdk {
namespace {

using logging::Log;

Expected<std::optional<std::vector<std::string>>, std::string> ReadArray(std::string_view text) {
  if (text == "null") return std::optional<std::vector<std::string>>{};
  if (text.front() != '[') return Fail("cannot read " + std::string(text.substr(0, 40)) + " as an array");
  std::vector<std::string> elements;
  for (std::string_view e : json::ArrayElements(text)) elements.emplace_back(e);
  return std::optional<std::vector<std::string>>(std::move(elements));
}

Expected<std::optional<rawError>, std::string> ReadError(std::string_view text) {
  if (text == "null") return std::optional<rawError>{};
  if (text.front() != '{') return Fail("cannot read " + std::string(text.substr(0, 40)) + " as an error object");
  auto members = json::ObjectMembers(text);
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  std::optional<std::string> data;
  std::string error;
  bool ok = json::ReadField(members, "code", json::ReadInt64, code, error) &&
            json::ReadField(members, "message", json::ReadString, message, error) &&
            json::ReadField(members, "data", json::ReadRaw, data, error);
  if (!ok) return Fail(std::move(error));
  return std::optional<rawError>(rawError{code.value_or(0), message.value_or(""), data.value_or("null")});
}

}  // namespace

MessageKind KindOf(const rawMessage& m) {
  if (m.Action) return m.ID ? MessageKind::Request : MessageKind::Notification;
  if (m.ID) return MessageKind::Response;
  if (m.Error) return MessageKind::ErrorReport;
  return MessageKind::Unrecognised;
}

Expected<rawMessage, std::string> decodeRawMessage(std::string_view text) {
  auto parsed = json::ParseFirst(text);
  if (!parsed) return Fail(parsed.error());
  rawMessage m;
  if (parsed->value.is_null()) return m;
  if (!parsed->value.is_object()) {
    return Fail("cannot read " + std::string(parsed->text.substr(0, 40)) + " as a message object");
  }
  auto members = json::ObjectMembers(parsed->text);
  std::string error;
  bool ok = json::ReadField(members, "id", json::ReadInt64, m.ID, error) &&
            json::ReadField(members, "action", json::ReadInt64, m.Action, error) &&
            json::ReadField(members, "arguments", json::ReadRaw, m.Arguments, error) &&
            json::ReadField(members, "error", ReadError, m.Error, error) &&
            json::ReadField(members, "cause", json::ReadInt64, m.Cause, error) &&
            json::ReadField(members, "cause_args", ReadArray, m.CauseArgs, error) &&
            json::ReadField(members, "retry_enabled", json::ReadBool, m.RetryEnabled, error) &&
            json::ReadField(members, "result", json::ReadRaw, m.Result, error);
  if (!ok) return Fail(std::move(error));
  return m;
}

namespace {

std::string EncodeCompact(const rawMessage& m) {
  json::Writer w;
  w.BeginObject();
  if (m.ID) w.Key("id").Int(*m.ID);
  if (m.Action) w.Key("action").Int(*m.Action);
  if (m.Arguments) w.Key("arguments").Raw(*m.Arguments);
  if (m.Error) {
    w.Key("error").BeginObject();
    w.Key("code").Int(m.Error->Code).Key("message").String(m.Error->Message).Key("data").Raw(m.Error->Data);
    w.EndObject();
  }
  if (m.Cause) w.Key("cause").Int(*m.Cause);
  if (m.CauseArgs) {
    w.Key("cause_args").BeginArray();
    for (const std::string& arg : *m.CauseArgs) w.Raw(arg);
    w.EndArray();
  }
  if (m.RetryEnabled) w.Key("retry_enabled").Bool(*m.RetryEnabled);
  if (m.Result) w.Key("result").Raw(*m.Result);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string encodeRawMessage(const rawMessage& message) { return EncodeCompact(message) + "\n"; }

std::string Describe(const rawMessage& message) { return EncodeCompact(message); }

Expected<apduRequest> decodeApduRequest(const std::optional<std::string>& arguments) {
  if (!arguments || arguments->empty() || arguments->front() != '[') {
    Log("sdk: APDU request arguments is not an array");
    return Fail(Error::InvalidMessage);
  }
  apduRequest request;
  for (std::string_view element : json::ArrayElements(*arguments)) {
    auto text = json::ReadString(element);
    if (!text || !*text) {
      Log("sdk: APDU request argument is not a string");
      return Fail(Error::InvalidMessage);
    }
    auto bytes = textform::DecodeBase64Url(**text);
    if (!bytes) {
      Log("sdk: failed to decode base64 APDU: ", bytes.error());
      Log("sdk: tried to decode: ", loggableBase64Apdu(**text));
      return Fail(Error::InvalidMessage);
    }
    request.apdus.push_back(std::move(*bytes));
  }
  return request;
}

std::string encodeApduResponse(const apduResponse& response) {
  json::Writer w;
  w.BeginArray();
  for (const Bytes& rapdu : response.rapdus) w.String(textform::EncodeBase64Url(rapdu));
  return w.EndArray().Take();
}

deviceInfoResponse MakeDeviceInfo(std::string version, std::string reader_name, std::string unique_id) {
  deviceInfoResponse info;
  info.SdkName = "kartoz-sdk-cpp";
  info.SdkVersion = std::move(version);
  info.RuntimeName = std::string(toolchain::kCompilerName);
  info.RuntimeVersion = std::string(toolchain::kCompilerVersion);
  info.CardReaderName = std::move(reader_name);
  info.UniqueID = std::move(unique_id);
  return info;
}

std::string encodeDeviceInfo(const deviceInfoResponse& info) {
  return json::Writer()
      .BeginObject()
      .Key("device_type").String(info.DeviceType)
      .Key("os_name").String(info.OsName)
      .Key("os_version").String(info.OsVersion)
      .Key("sdk_name").String(info.SdkName)
      .Key("sdk_version").String(info.SdkVersion)
      .Key("runtime_name").String(info.RuntimeName)
      .Key("runtime_version").String(info.RuntimeVersion)
      .Key("card_reader_name").String(info.CardReaderName)
      .Key("unique_id").String(info.UniqueID)
      .EndObject()
      .Take();
}

}  // namespace kartozweb::sdk
