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

}  // namespace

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
