// The allow-list promise: whatever launch URI passes the checks, the host the connection
// layer would dial is one the configuration allows.
#include "cmd/kartozweb/config.hpp"
#include "cmd/kartozweb/launch.hpp"
#include "fuzz/quiet_log.hpp"
#include "websocket/endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  app::Config cfg = app::DefaultConfig();
  cfg.allowed_schemes = {"wss", "ws"};
  cfg.allowed_host_domains = {"kartoz.example"};
  std::string uri(reinterpret_cast<const char*>(data), size);
  auto address = app::CheckLaunch({"kartozweb", uri}, cfg);
  if (!address) return 0;
  auto endpoint = websocket::ParseEndpoint(*address);
  if (!endpoint) return 0;
  KARTOZWEB_FUZZ_CHECK(cfg.isAllowedHostDomain(endpoint->host));
  return 0;
}
