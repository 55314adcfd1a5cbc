/*
 * Each limit of the context is read first and written only when it is below ours, so stricter
 * settings survive; only a refused version change yields a failure text.
 */
#include "websocket/tls_floor.hpp"

namespace kartozweb::websocket {

std::optional<std::string> ApplyTlsFloor(SSL_CTX* ctx) {
  // 0 means "the lowest this OpenSSL supports".
  long version = SSL_CTX_get_min_proto_version(ctx);
  if ((version == 0 || version < kMinTlsVersion) &&
      SSL_CTX_set_min_proto_version(ctx, kMinTlsVersion) != 1) {
    return std::string("tls: cannot require TLS 1.2 or newer");
  }
  if (SSL_CTX_get_security_level(ctx) < kMinSecurityLevel)
    SSL_CTX_set_security_level(ctx, kMinSecurityLevel);
  return std::nullopt;
}

}  // namespace kartozweb::websocket
