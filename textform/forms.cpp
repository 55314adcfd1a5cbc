#include "textform/forms.hpp"

#include <array>
#include <cstdint>

#include "secret/wipe.hpp"
#include "textform/utf8.hpp"

namespace kartozweb::textform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string HexOf(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

void AppendEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// "0.25" -> ".25": digits of `frac` (of `prec` places) without trailing zeros.
std::string Fraction(std::uint64_t frac, int prec) {
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10)
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(kAlphabet.size() == 64);

}  // namespace

std::string Hex(const Bytes& bytes) { return HexOf(bytes.data(), bytes.size()); }

std::string Hex(std::string_view bytes) {
  return HexOf(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string Quote(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendEscape(out, 'x', c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = utf8::Decode(bytes, i, cp);
    if (len == 0) {
      AppendEscape(out, 'x', c, 2);
      ++i;
    } else if (cp < 0xA0 || utf8::ChangesDisplay(cp)) {
      // Invisible, line-breaking or reordering what follows.
      if (cp <= 0xFFFF) {
        AppendEscape(out, 'u', static_cast<std::uint32_t>(cp), 4);
      } else {
        AppendEscape(out, 'U', static_cast<std::uint32_t>(cp), 8);
      }
      i += len;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
  return out;
}

std::string Duration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  if (count == 0) return "0s";
  std::string sign = count < 0 ? "-" : "";
  std::uint64_t u =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + Fraction(u % 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + std::to_string(u / 1000000) + Fraction(u % 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000;
  std::string seconds = std::to_string(secs % 60) + Fraction(u % 1000000000, 9) + "s";
  if (secs < 60) return sign + seconds;
  std::string minutes = std::to_string((secs / 60) % 60) + "m";
  if (secs < 3600) return sign + minutes + seconds;
  return sign + std::to_string(secs / 3600) + "h" + minutes + seconds;
}

std::string EncodeBase64Url(const Bytes& bytes) {
  std::string out;
  out.reserve(Base64UrlSize(bytes.size()));
  AppendBase64Url(out, bytes);
  return out;
}

void AppendBase64Url(std::string& out, std::span<const std::uint8_t> bytes) {
  // Sized once and written through a pointer: a message's answers are encoded on every
  // batch, and a character at a time costs a length update and a terminator per digit.
  const std::size_t start = out.size();
  out.resize(start + Base64UrlSize(bytes.size()));
  char* digit = out.data() + start;
  const std::uint8_t* in = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, in += 3, digit += 4) {
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    digit[0] = kAlphabet[v >> 18];
    digit[1] = kAlphabet[(v >> 12) & 0x3F];
    digit[2] = kAlphabet[(v >> 6) & 0x3F];
    digit[3] = kAlphabet[v & 0x3F];
  }
  if (left > 0) {
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    if (left == 2) v |= std::uint32_t{in[1]} << 8;
    digit[0] = kAlphabet[v >> 18];
    digit[1] = kAlphabet[(v >> 12) & 0x3F];
    digit[2] = left == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    digit[3] = '=';
  }
}

Expected<Bytes, std::string> DecodeBase64Url(std::string_view text) {
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  // Sized for whole groups up front (no reallocation leaves an unwiped copy of a command
  // behind) and cut to what the padding leaves at the end.
  Bytes out(text.size() / 4 * 3);
  std::size_t size = 0;
  // What was decoded up to a bad digit may be most of a PIN-class command.
  auto illegal = [&out](std::size_t at) {
    secret::Wipe(out);
    return "illegal base64 data at input byte " + std::to_string(at);
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int have = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (i + k >= text.size()) return Fail(illegal(text.size()));
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and only to the end.
        bool last_group = i + 4 == text.size();
        bool valid = last_group && k >= 2 && (k == 3 || text[i + 3] == '=');
        if (!valid) return Fail(illegal(i + k));
        break;
      }
      std::int8_t d = table[static_cast<unsigned char>(c)];
      if (d < 0) return Fail(illegal(i + k));
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
      ++have;
    }
    out[size++] = static_cast<std::uint8_t>(v >> 16);
    if (have >= 3) out[size++] = static_cast<std::uint8_t>(v >> 8);
    if (have == 4) out[size++] = static_cast<std::uint8_t>(v);
  }
  out.resize(size);
  return out;
}

}  // namespace kartozweb::textform
