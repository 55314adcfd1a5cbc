#include "sdk/redact.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "textform/forms.hpp"

namespace kartozweb::sdk {

bool CarriesReferenceData(const Bytes& command) {
  static constexpr std::array<std::uint8_t, 8> kInstructions = {0x20, 0x21, 0x24, 0x25,
                                                                0x2C, 0x2D, 0x26, 0x28};
  return command.size() >= 2 &&
         std::find(kInstructions.begin(), kInstructions.end(), command[1]) != kInstructions.end();
}

std::string LoggableApdu(const Bytes& command) {
  constexpr std::size_t kShown = 5;  // CLA INS P1 P2 Lc
  if (!CarriesReferenceData(command) || command.size() <= kShown) return textform::Hex(command);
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

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A command with reference data has at least CLA INS P1 P2, a length and one byte of data.
bool HidesReferenceData(const Bytes& command) {
  return command.size() > 5 && CarriesReferenceData(command);
}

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

// One character of a text as a reader of the log reads it, and the bytes it stands for in
// the text: JSON string escapes are undone, so "\/" and "\u002f" read as "/". An escape of
// anything but ASCII reads as a character that is no digit, as does a backslash that
// starts no escape.
struct Unit {
  char c;
  std::size_t begin;
  std::size_t end;
};

constexpr char kNoDigit = '\x01';

std::size_t ReadEscape(std::string_view text, std::size_t at, char& c) {
  if (at + 1 >= text.size()) return 1;
  switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/': c = text[at + 1]; return 2;
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': c = kNoDigit; return 2;
    case 'u': break;
    default: return 1;
  }
  if (at + 6 > text.size()) return 1;
  unsigned value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!IsHexDigit(text[i])) return 1;
    value = value << 4 | static_cast<unsigned>(HexValue(text[i]));
  }
  c = value < 0x80 ? static_cast<char>(value) : kNoDigit;
  return 6;
}

std::vector<Unit> ReadUnits(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char c = text[at];
    const std::size_t length = c == '\\' ? ReadEscape(text, at, c) : 1;
    units.push_back(Unit{c, at, at + length});
    at += length;
  }
  return units;
}

// The text in `units` [from, to), and what a hidden rest of it [shown, to) is logged as.
class Span {
 public:
  Span(std::string_view text, const std::vector<Unit>& units) : text_(text), units_(units) {}
  std::string_view Source(std::size_t from, std::size_t to) const {
    return text_.substr(units_[from].begin, units_[to - 1].end - units_[from].begin);
  }
  std::string Hidden(std::size_t from, std::size_t shown, std::size_t to) const {
    return std::string(Source(from, shown)) + "<" + std::to_string(Source(shown, to).size()) +
           " characters hidden>";
  }

 private:
  std::string_view text_;
  const std::vector<Unit>& units_;
};

bool IsDigitAt(const std::vector<Unit>& units, std::size_t at) {
  return at < units.size() && Sextet(units[at].c) >= 0;
}

std::size_t RunEnd(const std::vector<Unit>& units, std::size_t at) {
  while (IsDigitAt(units, at)) ++at;
  return at;
}

// Hex written in groups of an even number of digits (byte pairs, usually) with one blank or
// colon between them, the way APDUs are printed: "00 20 00 81 08 31 ...". The last group
// may be cut short. Gives the end of the groups and their digits, or `at` when fewer than
// two groups start there.
std::size_t SeparatedHex(const std::vector<Unit>& units, std::size_t at, std::string& digits,
                         std::size_t& tenth_digit_end) {
  std::size_t end = at;
  std::size_t groups = 0;
  tenth_digit_end = at;
  for (std::size_t group = at;;) {
    const std::size_t group_end = RunEnd(units, group);
    bool hex = group_end > group;
    for (std::size_t i = group; hex && i < group_end; ++i) hex = IsHexDigit(units[i].c);
    if (!hex) break;
    for (std::size_t i = group; i < group_end; ++i) {
      digits.push_back(units[i].c);
      if (digits.size() == 10) tenth_digit_end = i + 1;
    }
    end = group_end;
    ++groups;
    const bool separated =
        group_end < units.size() && (units[group_end].c == ' ' || units[group_end].c == ':');
    if ((group_end - group) % 2 != 0 || !separated || !IsDigitAt(units, group_end + 1)) break;
    group = group_end + 1;
  }
  return groups >= 2 ? end : at;
}

// How many units of a run of base64 digits a line may show: all of them, or only the
// header of the command carrying reference data that they spell.
std::size_t ShownOfRun(std::string_view digits) {
  constexpr std::size_t kHexShown = 10;    // CLA INS P1 P2 Lc
  constexpr std::size_t kBase64Shown = 6;  // CLA INS P1 P2 and half of Lc
  if (digits.size() > kHexShown && std::all_of(digits.begin(), digits.end(), IsHexDigit) &&
      HidesReferenceData(DecodeHexLenient(digits))) {
    return kHexShown;
  }
  if (digits.size() > kBase64Shown + 1 && HidesReferenceData(DecodeBase64Lenient(digits)))
    return kBase64Shown;
  return digits.size();
}

}  // namespace

std::string LoggableServerText(std::string_view text) {
  const std::vector<Unit> units = ReadUnits(text);
  const Span span(text, units);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < units.size();) {
    if (!IsDigitAt(units, at)) {
      out += span.Source(at, at + 1);
      ++at;
      continue;
    }
    std::string digits;
    std::size_t shown_end = 0;
    if (const std::size_t end = SeparatedHex(units, at, digits, shown_end);
        end != at && HidesReferenceData(DecodeHexLenient(digits))) {
      out += span.Hidden(at, shown_end, end);
      at = end;
      continue;
    }
    const std::size_t end = RunEnd(units, at);
    std::size_t padded = end;
    while (padded < units.size() && units[padded].c == '=') ++padded;
    digits.clear();
    for (std::size_t i = at; i < end; ++i) digits.push_back(units[i].c);
    const std::size_t shown = ShownOfRun(digits);
    out += shown == digits.size() ? std::string(span.Source(at, padded))
                                  : span.Hidden(at, at + shown, padded);
    at = padded;
  }
  return out;
}

std::string LoggableServerMessageHex(std::string_view data, bool binary) {
  if (binary) {
    Bytes bytes(data.begin(), data.end());
    if (HidesReferenceData(bytes)) return LoggableApdu(bytes);
  }
  return textform::Hex(LoggableServerText(data));
}

std::string LoggableBase64Apdu(std::string_view text) {
  constexpr std::size_t kShown = 6;  // 36 bits: CLA INS P1 P2 and half of Lc
  // The first three digits give CLA and INS; anything that is no digit is passed over, so
  // stray blanks or padding do not hide what the text carries.
  int digits[3] = {};
  std::size_t found = 0;
  for (std::size_t i = 0; i < text.size() && found < 3; ++i) {
    if (int d = Sextet(text[i]); d >= 0) digits[found++] = d;
  }
  if (text.size() <= kShown || found < 3) return LoggableServerText(text);
  Bytes head{static_cast<std::uint8_t>(digits[0] << 2 | digits[1] >> 4),
             static_cast<std::uint8_t>((digits[1] & 0x0F) << 4 | digits[2] >> 2)};
  // Not such a command in base64: it may still be one in hex, or a run of its own.
  if (!CarriesReferenceData(head)) return LoggableServerText(text);
  return std::string(text.substr(0, kShown)) + "<" + std::to_string(text.size() - kShown) +
         " characters hidden>";
}

}  // namespace kartozweb::sdk
