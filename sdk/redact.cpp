#include "sdk/redact.hpp"

#include <algorithm>
#include <array>

#include "textform/forms.hpp"

namespace kartozweb::sdk {

bool carriesReferenceData(const Bytes& command) {
  static constexpr std::array<std::uint8_t, 8> kInstructions = {0x20, 0x21, 0x24, 0x25, 0x2C, 0x2D, 0x26, 0x28};
  return command.size() >= 2 &&
         std::find(kInstructions.begin(), kInstructions.end(), command[1]) != kInstructions.end();
}

std::string loggableApdu(const Bytes& command) {
  constexpr std::size_t kShown = 5;  // CLA INS P1 P2 Lc
  if (!carriesReferenceData(command) || command.size() <= kShown) return textform::Hex(command);
  Bytes head(command.begin(), command.begin() + kShown);
  return textform::Hex(head) + "<" + std::to_string(command.size() - kShown) + " bytes hidden>";
}

namespace {

// A base64 digit of either alphabet, or -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A command with reference data has at least CLA INS P1 P2, a length and one byte of data.
bool HidesReferenceData(const Bytes& command) { return command.size() > 5 && carriesReferenceData(command); }

// As many whole bytes as the digits give; a cut-off tail is dropped, since a decoder's echo
// may end anywhere and the PIN is still in what came before.
Bytes DecodeHexLenient(std::string_view digits) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])));
  }
  return out;
}

Bytes DecodeBase64Lenient(std::string_view digits) {
  Bytes out;
  unsigned bits = 0;
  int count = 0;
  for (char c : digits) {
    bits = bits << 6 | static_cast<unsigned>(Sextet(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  return out;
}

std::string Hidden(std::string_view token, std::size_t shown) {
  return std::string(token.substr(0, shown)) + "<" + std::to_string(token.size() - shown) + " characters hidden>";
}

// One run of base64 digits with its padding.
std::string LoggableToken(std::string_view digits, std::string_view token) {
  constexpr std::size_t kHexShown = 10;    // CLA INS P1 P2 Lc
  constexpr std::size_t kBase64Shown = 6;  // CLA INS P1 P2 and half of Lc
  if (digits.size() > kHexShown && digits.size() == token.size() &&
      std::all_of(digits.begin(), digits.end(), IsHexDigit) && HidesReferenceData(DecodeHexLenient(digits))) {
    return Hidden(token, kHexShown);
  }
  if (digits.size() > kBase64Shown + 1 && HidesReferenceData(DecodeBase64Lenient(digits))) {
    return Hidden(token, kBase64Shown);
  }
  return std::string(token);
}

}  // namespace

std::string loggableServerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (Sextet(text[at]) < 0) {
      out.push_back(text[at++]);
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && Sextet(text[end]) >= 0) ++end;
    std::size_t padded = end;
    while (padded < text.size() && text[padded] == '=') ++padded;
    out += LoggableToken(text.substr(at, end - at), text.substr(at, padded - at));
    at = padded;
  }
  return out;
}

std::string loggableServerMessageHex(std::string_view data, bool binary) {
  if (binary) {
    Bytes bytes(data.begin(), data.end());
    if (HidesReferenceData(bytes)) return loggableApdu(bytes);
  }
  return textform::Hex(loggableServerText(data));
}

std::string loggableBase64Apdu(std::string_view text) {
  constexpr std::size_t kShown = 6;  // 36 bits: CLA INS P1 P2 and half of Lc
  // The first three digits give CLA and INS; anything that is no digit is passed over, so
  // stray blanks or padding do not hide what the text carries.
  int digits[3] = {};
  std::size_t found = 0;
  for (std::size_t i = 0; i < text.size() && found < 3; ++i) {
    if (int d = Sextet(text[i]); d >= 0) digits[found++] = d;
  }
  if (text.size() <= kShown || found < 3) return std::string(text);
  Bytes head{static_cast<std::uint8_t>(digits[0] << 2 | digits[1] >> 4),
             static_cast<std::uint8_t>((digits[1] & 0x0F) << 4 | digits[2] >> 2)};
  if (!carriesReferenceData(head)) return std::string(text);
  return std::string(text.substr(0, kShown)) + "<" + std::to_string(text.size() - kShown) + " characters hidden>";
}

}  // namespace kartozweb::sdk
