// config.json and state.json decoders on any file content: no crash, no hang.
#include "cmd/kartozweb/config.hpp"
#include "cmd/kartozweb/state.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = app::DecodeConfig(text);
  if (cfg) {
    (void)cfg->isAllowedScheme("wss");
    (void)cfg->isAllowedHostDomain("relay.kartoz.example:443");
  }
  (void)app::DecodeState(text);
  return 0;
}
