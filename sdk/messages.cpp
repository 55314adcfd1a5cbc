/*
 * Turns the session's JSON text into message structs and back. DecodeRawMessage reads a received
 * text, and KindOf then sorts the message by which fields are set; a batch's arguments go on to
 * decodeApduRequest, which yields the command bytes. The answer to a batch is written directly by
 * encodeApduResponse, while EncodeRawMessage serves messages held as a RawMessage. Nested values
 * stay raw JSON text until something needs their content.
 */
#include "sdk/messages.hpp"

#include <charconv>

#include "json/json.hpp"
#include "logging/logger.hpp"
#include "sdk/redact.hpp"
#include "secret/wipe.hpp"
#include "textform/forms.hpp"
#include "toolchain/compiler.hpp"

namespace kartozweb::sdk {
namespace {

using logging::Log;

// null gives an unset list and is no failure, while [] gives a list that is set but empty.
// Elements keep their own JSON text, so a string stays in its quotes. The text must not be empty,
// since front() is called on it.
Expected<std::optional<std::vector<std::string>>, std::string> ReadArray(std::string_view text) {
  if (text == "null") return std::optional<std::vector<std::string>>{};
  if (text.front() != '[')
    return Fail("cannot read " + std::string(text.substr(0, 40)) + " as an array");
  std::vector<std::string> elements;
  for (std::string_view e : json::ArrayElements(text)) elements.emplace_back(e);
  return std::optional<std::vector<std::string>>(std::move(elements));
}

Expected<std::optional<RawError>, std::string> ReadError(std::string_view text) {
  if (text == "null") return std::optional<RawError>{};
  if (text.front() != '{')
    return Fail("cannot read " + std::string(text.substr(0, 40)) + " as an error object");
  auto members = json::ObjectMembers(text);
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  std::optional<std::string> data;
  std::string error;
  bool ok = json::ReadField(members, "code", json::ReadInt64, code, error) &&
            json::ReadField(members, "message", json::ReadString, message, error) &&
            json::ReadField(members, "data", json::ReadRaw, data, error);
  if (!ok) return Fail(std::move(error));
  // Absent members get defaults: {} becomes code 0, an empty message and the data text null, which
  // the encoder can write raw.
  return std::optional<RawError>(
      RawError{code.value_or(0), message.value_or(""), data.value_or("null")});
}

}  // namespace

// The order of the tests decides mixed messages. Id 7 with action 1 is a request and action 3
// alone a notification; id 7 with an error but no action is a response, not an error report.
MessageKind KindOf(const RawMessage& m) {
  if (m.action) return m.id ? MessageKind::Request : MessageKind::Notification;
  if (m.id) return MessageKind::Response;
  if (m.error) return MessageKind::ErrorReport;
  return MessageKind::Unrecognised;
}

Expected<RawMessage, std::string> DecodeRawMessage(std::string_view text) {
  auto parsed = json::ScanFirst(text);
  if (!parsed) return Fail(parsed.error());
  RawMessage m;
  // No field is set, so KindOf gives Unrecognised for it.
  if (parsed->kind == boost::json::kind::null) return m;
  if (parsed->kind != boost::json::kind::object) {
    return Fail("cannot read " + std::string(parsed->text.substr(0, 40)) + " as a message object");
  }
  auto members = json::ObjectMembers(parsed->text);
  std::string error;
  // The chain stops at the first field that cannot be read, so error describes that one, and the
  // partly filled message is dropped.
  bool ok = json::ReadField(members, "id", json::ReadInt64, m.id, error) &&
            json::ReadField(members, "action", json::ReadInt64, m.action, error) &&
            json::ReadField(members, "arguments", json::ReadRaw, m.arguments, error) &&
            json::ReadField(members, "error", ReadError, m.error, error) &&
            json::ReadField(members, "cause", json::ReadInt64, m.cause, error) &&
            json::ReadField(members, "cause_args", ReadArray, m.cause_args, error) &&
            json::ReadField(members, "retry_enabled", json::ReadBool, m.retry_enabled, error) &&
            json::ReadField(members, "result", json::ReadRaw, m.result, error);
  if (!ok) return Fail(std::move(error));
  return m;
}

namespace {

std::string EncodeCompact(const RawMessage& m) {
  json::Writer w;
  w.BeginObject();
  // Presence is tested, not value: an id of 0 or a false retry_enabled is still written.
  if (m.id) w.Key("id").Int(*m.id);
  if (m.action) w.Key("action").Int(*m.action);
  // Raw text goes in as it stands, so arguments, data, cause_args and result must already hold
  // valid JSON.
  if (m.arguments) w.Key("arguments").Raw(*m.arguments);
  if (m.error) {
    w.Key("error").BeginObject();
    w.Key("code")
        .Int(m.error->code)
        .Key("message")
        .String(m.error->message)
        .Key("data")
        .Raw(m.error->data);
    w.EndObject();
  }
  if (m.cause) w.Key("cause").Int(*m.cause);
  if (m.cause_args) {
    w.Key("cause_args").BeginArray();
    for (const std::string& arg : *m.cause_args) w.Raw(arg);
    w.EndArray();
  }
  if (m.retry_enabled) w.Key("retry_enabled").Bool(*m.retry_enabled);
  if (m.result) w.Key("result").Raw(*m.result);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string EncodeRawMessage(const RawMessage& message) { return EncodeCompact(message) + "\n"; }

// Nothing is redacted here, and arguments may carry PINs: the caller has to redact the text before
// logging it and wipe the string afterwards.
std::string Describe(const RawMessage& message) { return EncodeCompact(message); }

Expected<ApduRequest> decodeApduRequest(const std::optional<std::string>& arguments) {
  // The bracket must be the very first character, as no white space is skipped. An empty array
  // passes and gives a request without commands.
  if (!arguments || arguments->empty() || arguments->front() != '[') {
    Log("sdk: APDU request arguments is not an array");
    return Fail(Error::InvalidMessage);
  }
  // On a failure further down, the destructor of this object wipes the commands decoded so far.
  ApduRequest request;
  const std::vector<std::string_view> elements = json::ArrayElements(*arguments);
  request.apdus.reserve(elements.size());
  for (std::string_view element : elements) {
    // A string without escapes is decoded where it stands; base64url needs none.
    const bool plain = element.size() >= 2 && element.front() == '"' &&
                       element.find('\\') == std::string_view::npos;
    // "AZAA" with its quotes is 6 long, so text becomes the 4 characters from position 1. The size
    // test above keeps size() - 2 from wrapping around.
    std::string_view text = plain ? element.substr(1, element.size() - 2) : std::string_view();
    std::optional<std::string> unescaped;
    if (!plain) {
      auto read = json::ReadString(element);
      // A read that succeeds may still hold no string, so both levels are checked.
      if (!read || !*read) {
        Log("sdk: APDU request argument is not a string");
        return Fail(Error::InvalidMessage);
      }
      unescaped = std::move(**read);
      // text now points into unescaped, which must stay unchanged until the decoding and the log
      // line below are done. wipe_copy runs at the end of each turn of the loop, on the failing
      // return too.
      text = *unescaped;
    }
    // An unescaped copy carried the command too: wiped once decoded.
    struct WipeCopy {
      std::optional<std::string>& text;
      ~WipeCopy() {
        if (text) secret::Wipe(*text);
      }
    } wipe_copy{unescaped};
    auto bytes = textform::DecodeBase64Url(text);
    if (!bytes) {
      Log("sdk: failed to decode base64 APDU: ", bytes.error());
      Log("sdk: tried to decode: ", LoggableBase64Apdu(text));
      return Fail(Error::InvalidMessage);
    }
    request.apdus.push_back(std::move(*bytes));
  }
  return request;
}

// A request that was moved from has an empty list, so the wiping is left to the object that now
// holds the commands.
ApduRequest::~ApduRequest() {
  for (Bytes& command : apdus) secret::Wipe(command);
}

std::string encodeApduResponse(std::optional<std::int64_t> id, const ApduResponse& response) {
  // Written straight into one string of the whole message's size: base64url needs no JSON
  // escapes, and an id is digits.
  std::size_t size = 32;
  // The 32 covers 23 fixed characters and a short id; the 3 covers two quotes and a comma. For id
  // 7 and the bytes 01 90 00 this reserves 32 + 4 + 3 = 39, of which the text takes 30. A longer
  // id can only make the string grow.
  for (const Bytes& rapdu : response.rapdus) size += textform::Base64UrlSize(rapdu.size()) + 3;
  std::string out;
  out.reserve(size);
  out += '{';
  if (id) {
    // The longest 64-bit value, the lowest one, takes 20 characters, so to_chars has room enough
    // and ec needs no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *id);
    out.append(R"("id":)").append(digits, end).append(",");
  }
  out += R"("arguments":[)";
  for (const Bytes& rapdu : response.rapdus) {
    // Only the first element sits at the address data() gives, so commas fall between elements and
    // a single response gets none.
    if (&rapdu != response.rapdus.data()) out += ',';
    out += '"';
    textform::AppendBase64Url(out, rapdu);
    out += '"';
  }
  out += "]}\n";
  return out;
}

DeviceInfoResponse MakeDeviceInfo(std::string version, std::string reader_name,
                                  std::string unique_id) {
  // device_type, os_name and os_version are not set below and keep the struct's defaults.
  DeviceInfoResponse info;
  info.sdk_name = "kartoz-sdk-cpp";
  info.sdk_version = std::move(version);
  info.runtime_name = std::string(toolchain::kCompilerName);
  info.runtime_version = std::string(toolchain::kCompilerVersion);
  info.card_reader_name = std::move(reader_name);
  info.unique_id = std::move(unique_id);
  return info;
}

// Gives a bare object without a line feed, since the session stores it as a message's arguments,
// which are written raw.
std::string EncodeDeviceInfo(const DeviceInfoResponse& info) {
  return json::Writer()
      .BeginObject()
      .Key("device_type")
      .String(info.device_type)
      .Key("os_name")
      .String(info.os_name)
      .Key("os_version")
      .String(info.os_version)
      .Key("sdk_name")
      .String(info.sdk_name)
      .Key("sdk_version")
      .String(info.sdk_version)
      .Key("runtime_name")
      .String(info.runtime_name)
      .Key("runtime_version")
      .String(info.runtime_version)
      .Key("card_reader_name")
      .String(info.card_reader_name)
      .Key("unique_id")
      .String(info.unique_id)
      .EndObject()
      .Take();
}

}  // namespace kartozweb::sdk
