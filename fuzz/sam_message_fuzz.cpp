// The SAM session's reader on any message: no crash; a decoded message re-encodes to JSON
// that decodes to the same fields; APDU arguments decode or are refused.
#include "fuzz/quiet_log.hpp"
#include "sdk/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  fuzz::SilenceLog();
  auto message = sdk::DecodeRawMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto again = sdk::DecodeRawMessage(sdk::EncodeRawMessage(*message));
  KARTOZWEB_FUZZ_CHECK(again.has_value());
  KARTOZWEB_FUZZ_CHECK(again->id == message->id && again->action == message->action &&
                       again->cause == message->cause &&
                       again->retry_enabled == message->retry_enabled);
  KARTOZWEB_FUZZ_CHECK(again->cause_args.has_value() == message->cause_args.has_value());
  KARTOZWEB_FUZZ_CHECK(again->result.has_value() == message->result.has_value());
  auto batch = sdk::decodeApduRequest(message->arguments);
  if (batch) {
    sdk::ApduResponse echo{batch->apdus};
    auto answer = sdk::DecodeRawMessage(sdk::encodeApduResponse(message->id, echo));
    KARTOZWEB_FUZZ_CHECK(answer && answer->id == message->id);
    auto round = sdk::decodeApduRequest(answer->arguments);
    KARTOZWEB_FUZZ_CHECK(round && round->apdus == batch->apdus);
  }
  return 0;
}
