// Proxy variables and NO_PROXY from any text: no crash; the first line is the proxy URL,
// the second NO_PROXY, the third the endpoint.
#include "fuzz/quiet_log.hpp"
#include "websocket/endpoint.hpp"
#include "websocket/proxy_env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kartozweb;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string lines[3];
  for (int i = 0, at = 0; i < 3; ++i) {
    size_t end = text.find('\n', static_cast<size_t>(at));
    if (end == std::string::npos) end = text.size();
    if (static_cast<size_t>(at) <= text.size())
      lines[i] = text.substr(static_cast<size_t>(at), end - static_cast<size_t>(at));
    at = static_cast<int>(end) + 1;
  }
  auto endpoint =
      websocket::ParseEndpoint(lines[2].empty() ? "wss://relay.kartoz.example/" : lines[2]);
  if (!endpoint) return 0;
  websocket::Environment env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY" || name == "HTTP_PROXY") return lines[0];
    if (name == "NO_PROXY") return lines[1];
    return std::nullopt;
  };
  auto proxy = websocket::SelectProxy(*endpoint, env);
  if (proxy && *proxy) {
    // Credentials never shape what may be logged: the description is the same without them.
    websocket::ProxyServer anonymous = **proxy;
    anonymous.username.reset();
    anonymous.password.reset();
    KARTOZWEB_FUZZ_CHECK((*proxy)->Describe() == anonymous.Describe());
  }
  (void)websocket::BypassesProxy(lines[1], endpoint->host, endpoint->port);
  return 0;
}
