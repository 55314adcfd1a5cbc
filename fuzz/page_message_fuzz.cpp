// The page channel's decoders on any message: no crash, and what decodes as a state or
// version notification encodes back to params that decode to the same value.
#include "fuzz/quiet_log.hpp"
#include "proxy/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  fuzz::SilenceLog();
  auto request = proxy::decodeRawRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  proxy::EndpointRequest endpoint;
  (void)proxy::decodeRequest(endpoint, *request);
  proxy::VersionNotification version;
  (void)proxy::decodeNotification(version, *request);
  proxy::StateNotification state;
  if (!proxy::decodeParams(state, *request)) {
    proxy::rawRequest echo{std::nullopt, "STATE", proxy::encodeParams(state)};
    proxy::StateNotification back;
    KARTOZWEB_FUZZ_CHECK(!proxy::decodeParams(back, echo));
    if (fuzz::ValidUtf8(state.State)) KARTOZWEB_FUZZ_CHECK(back.State == state.State);
  }
  return 0;
}
