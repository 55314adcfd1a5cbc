/*
 * Builds protocol messages by joining raw string literals, with no JSON library in between, so key
 * order and spacing stay fixed and a test can compare whole strings. Most messages that carry a
 * request number start with Id(), which opens the object, and each builder closes what it opened.
 * The three session shorthands go through SessionResult(), and the APDU builders share
 * Base64List(). Nothing is escaped or checked here.
 */
#include "tests/support/messages.hpp"

#include "textform/forms.hpp"

namespace kartozweb::testing::wire {

namespace {

// JSON needs the words; std::to_string would turn a bool into 1 or 0.
std::string Bool(bool value) { return value ? "true" : "false"; }

// Leaves the object open after a comma: Id(7) is {"id":7, and the caller must add at least one
// member and the closing brace.
std::string Id(int id) { return R"({"id":)" + std::to_string(id) + ","; }

}  // namespace

std::string RelayState(std::string_view state) {
  return R"({"method":"STATE","params":{"state":")" + std::string(state) + R"("}})";
}

std::string ProgramState(std::string_view state, std::string_view reason) {
  std::string params = R"({"state":")" + std::string(state) + '"';
  if (!reason.empty()) params += R"(,"reason":")" + std::string(reason) + '"';
  // The first brace closes params and the second the message.
  return R"({"id":null,"method":"STATE","params":)" + params + "}}";
}

std::string Version(std::string_view version) {
  return R"({"id":null,"method":"VERSION","params":{"version":")" + std::string(version) + R"("}})";
}

std::string EndpointRequest(int id, std::string_view endpoint) {
  return Id(id) + R"("method":"SAMSERVER_ENDPOINT","params":{"endpoint":")" +
         std::string(endpoint) + R"("}})";
}

// Not valid JSON by itself. The trailing comma makes the prefix exact: {"id":1, does not match a
// response that starts with {"id":12,.
std::string ResponseTo(int id) { return Id(id); }

std::string SessionResult(int id, std::string_view finish_status, int cause,
                          std::string_view cause_args, bool retry_enabled, std::string_view result,
                          std::string_view reason) {
  // Only finish_status gets quotes here. cause_args and result must already be JSON, so a missing
  // value is passed as the word null and a string with its own quotes.
  std::string out = Id(id) + R"("result":{"finish_status":")" + std::string(finish_status) +
                    R"(","cause":)" + std::to_string(cause) + R"(,"cause_args":)" +
                    std::string(cause_args) + R"(,"retry_enabled":)" + Bool(retry_enabled) +
                    R"(,"result":)" + std::string(result);
  if (!reason.empty()) out += R"(,"reason":")" + std::string(reason) + '"';
  return out + "}}";
}

std::string SessionSuccess(int id, std::string_view result) {
  return SessionResult(id, "SUCCESS", 0, "[]", false, result);
}

// Differs from SessionVerdict() in cause_args, which is null here and not a list, and in never
// allowing a retry.
std::string SessionFailure(int id, int cause, std::string_view reason) {
  return SessionResult(id, "FAILURE", cause, "null", false, "null", reason);
}

std::string SessionVerdict(int id, int cause, std::string_view cause_args, bool retry_enabled,
                           std::string_view reason) {
  return SessionResult(id, "FAILURE", cause, cause_args, retry_enabled, "null", reason);
}

std::string Base64List(const std::vector<Bytes>& items) {
  std::string out = "[";
  for (const Bytes& item : items) {
    // The opening bracket is one character, so a greater size means an item has been written and a
    // comma is due. An empty item still adds its two quotes, and an empty list gives [].
    if (out.size() > 1) out += ',';
    out += '"' + textform::EncodeBase64Url(item) + '"';
  }
  return out + "]";
}

std::string DeviceInfoRequest(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"action":5})";
}

std::string ApduBatch(int id, const std::vector<Bytes>& commands) {
  return Id(id) + R"("action":1,"arguments":)" + Base64List(commands) + "}";
}

// Has the shape of ApduBatch() without the action key; the id ties the answers to their batch.
std::string ApduAnswers(int id, const std::vector<Bytes>& answers) {
  return Id(id) + R"("arguments":)" + Base64List(answers) + "}";
}

std::string CloseSuccess(std::string_view result) {
  std::string out = R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false)";
  if (!result.empty()) out += R"(,"result":)" + std::string(result);
  return out + "}";
}

std::string CloseFailure(int cause, std::string_view cause_args, bool retry_enabled) {
  return R"({"action":4,"cause":)" + std::to_string(cause) + R"(,"cause_args":)" +
         std::string(cause_args) + R"(,"retry_enabled":)" + Bool(retry_enabled) + "}";
}

std::string ErrorReport(int code, std::string_view message, int id, std::string_view data) {
  // Zero is a real id; only a negative one drops the key. ErrorReport(5, "x") gives
  // {"error":{"code":5,"message":"x","data":null}}.
  std::string head = id >= 0 ? Id(id) : std::string("{");
  return head + R"("error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + R"(","data":)" + std::string(data) + "}}";
}

}  // namespace kartozweb::testing::wire
