// The page channel's decoders on any message: no crash; a version text, and a state text
// that names one of our states (with or without a reason), encode back to params that
// decode to the same text.
#include "fuzz/quiet_log.hpp"
#include "proxy/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  fuzz::SilenceLog();
  auto request =
      proxy::decodeRawRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  proxy::EndpointRequest endpoint;
  (void)proxy::decodeRequest(endpoint, *request);
  proxy::VersionNotification version;
  (void)proxy::decodeNotification(version, *request);
  if (!proxy::decodeParams(version, *request)) {
    proxy::RawRequest echo{std::nullopt, "VERSION", proxy::EncodeParams(version)};
    proxy::VersionNotification back;
    KARTOZWEB_FUZZ_CHECK(!proxy::decodeParams(back, echo));
    if (fuzz::ValidUtf8(version.version)) KARTOZWEB_FUZZ_CHECK(back.version == version.version);
  }
  proxy::ReceivedState received;
  if (!proxy::decodeParams(received, *request)) {
    if (auto state = proxy::ParseState(received.text)) {
      // With or without the reason we add for new pages, the state reads back the same.
      using Reason = std::optional<proxy::Reason>;
      for (Reason reason : {Reason(), Reason(proxy::Reason::ServiceUnavailable)}) {
        proxy::RawRequest echo{std::nullopt, "STATE",
                               proxy::EncodeParams(proxy::StateNotification{*state, reason})};
        proxy::ReceivedState back;
        KARTOZWEB_FUZZ_CHECK(!proxy::decodeParams(back, echo));
        KARTOZWEB_FUZZ_CHECK(back.text == received.text);
      }
    }
  }
  return 0;
}
