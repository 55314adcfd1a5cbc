/*
 * Checks and makes channel tokens, with one MAC helper behind both directions so that they agree
 * byte for byte. Checking splits the text at its first two dots, settles the form, then the MAC,
 * and only then compares channel and times.
 */
#include "relay/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>

#include "relay/route.hpp"
#include "textform/bytes.hpp"
#include "textform/forms.hpp"

namespace kartozweb::relay {
namespace {

constexpr std::size_t kMacLength = 43;        // 32 bytes in base64url without padding
constexpr std::size_t kMaxExpiryDigits = 12;  // far beyond any sane expiry, well within int64

std::string Mac(std::string_view signed_part, std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
       digest.data(), &length);
  // The 32-byte digest gives 43 characters once padding is gone, the length CheckToken insists on.
  std::string mac = textform::EncodeBase64Url(Bytes(digest.begin(), digest.begin() + length));
  while (!mac.empty() && mac.back() == '=') mac.pop_back();  // tokens carry no padding
  return mac;
}

// Decimal without sign or leading zeros.
bool ParseExpiry(std::string_view text, std::int64_t& out) {
  // Twelve digits at most cannot overflow the int64, so the conversion below needs no error check.
  // "0" passes, "007" does not.
  if (text.empty() || text.size() > kMaxExpiryDigits || (text.size() > 1 && text[0] == '0'))
    return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(text.data(), text.data() + text.size(), out);
  return true;
}

}  // namespace

std::string_view Describe(TokenVerdict verdict) {
  switch (verdict) {
    case TokenVerdict::Valid: return "token valid";
    case TokenVerdict::Missing: return "token missing";
    case TokenVerdict::Malformed: return "token malformed";
    case TokenVerdict::BadMac: return "token signature does not match";
    case TokenVerdict::OtherChannel: return "token for another channel";
    case TokenVerdict::Expired: return "token expired";
    case TokenVerdict::TooLong: return "token expires too far ahead";
  }
  return "token refused";
}

TokenVerdict CheckToken(std::string_view token, const TokenCheck& check) {
  if (token.empty()) return TokenVerdict::Missing;
  std::size_t first = token.find('.');
  // A missing first dot carries npos into `second`, so one test covers both. For "ab.1700.x" the
  // dots are at 2 and 7, leaving 7 - 2 - 1 = 4 expiry digits.
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return TokenVerdict::Malformed;
  std::string_view id = token.substr(0, first);
  std::string_view expiry_text = token.substr(first + 1, second - first - 1);
  std::string_view mac = token.substr(second + 1);
  std::int64_t expiry = 0;
  // The MAC's length must be settled here, because the comparison below reads kMacLength bytes
  // from it.
  if (!IsChannelId(id) || !ParseExpiry(expiry_text, expiry) || mac.size() != kMacLength) {
    return TokenVerdict::Malformed;
  }
  std::string_view signed_part = token.substr(0, second);
  bool matched = false;
  for (const std::string& secret : *check.secrets) {
    std::string expected = Mac(signed_part, secret);
    // Every secret is tried even after a match: the time taken does not depend on which.
    matched |= CRYPTO_memcmp(expected.data(), mac.data(), kMacLength) == 0;
  }
  // Decided before the verdicts below, so those are given only to tokens signed with a current
  // secret.
  if (!matched) return TokenVerdict::BadMac;
  if (id != check.channel_id) return TokenVerdict::OtherChannel;
  // With now 1000 and max_lifetime 60, expiry 1000 is expired, 1060 is valid and 1061 is too long.
  if (expiry <= check.now) return TokenVerdict::Expired;
  if (expiry - check.now > check.max_lifetime) return TokenVerdict::TooLong;
  return TokenVerdict::Valid;
}

// Checks nothing itself: a malformed id or a negative expiry gets signed, and CheckToken then
// calls it malformed.
std::string SignToken(std::string_view channel_id, std::int64_t expiry, std::string_view secret) {
  std::string signed_part = std::string(channel_id) + "." + std::to_string(expiry);
  return signed_part + "." + Mac(signed_part, secret);
}

}  // namespace kartozweb::relay
