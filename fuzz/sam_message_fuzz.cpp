// The SAM session's reader on any message: no crash; a decoded message re-encodes to JSON
// that decodes to the same fields; APDU arguments decode or are refused.
#include "fuzz/quiet_log.hpp"
#include "sdk/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  fuzz::SilenceLog();
  auto message = sdk::decodeRawMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto again = sdk::decodeRawMessage(sdk::encodeRawMessage(*message));
  KARTOZWEB_FUZZ_CHECK(again.has_value());
  KARTOZWEB_FUZZ_CHECK(again->ID == message->ID && again->Action == message->Action &&
                       again->Cause == message->Cause && again->RetryEnabled == message->RetryEnabled);
  KARTOZWEB_FUZZ_CHECK(again->CauseArgs.has_value() == message->CauseArgs.has_value());
  KARTOZWEB_FUZZ_CHECK(again->Result.has_value() == message->Result.has_value());
  auto batch = sdk::decodeApduRequest(message->Arguments);
  if (batch) {
    sdk::apduResponse echo{batch->apdus};
    auto round = sdk::decodeApduRequest(sdk::encodeApduResponse(echo));
    KARTOZWEB_FUZZ_CHECK(round && round->apdus == batch->apdus);
  }
  return 0;
}
