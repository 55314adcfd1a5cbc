// The least TLS the program accepts from any server: TLS 1.2 and OpenSSL's security level
// 2 (keys of 112 bits of strength or more: RSA and DH of 2048 bits, no SHA-1 signatures).
// Applied by the program itself, so a permissive system OpenSSL configuration cannot lower
// it; a stricter one is kept.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

namespace kartozweb::websocket {

inline constexpr int kMinTlsVersion = TLS1_2_VERSION;
inline constexpr int kMinSecurityLevel = 2;

// Raises the context's floor to ours where it is lower. The failure text ("tls: ...") when
// OpenSSL refuses the setting.
std::optional<std::string> ApplyTlsFloor(SSL_CTX* ctx);

}  // namespace kartozweb::websocket
