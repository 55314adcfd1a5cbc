// Letter case and blanks by ASCII's rules, for protocol texts (URL schemes and hosts, HTTP
// header tokens, configuration names): what the locale says must never change how they
// compare.
#pragma once

#include <string>
#include <string_view>

namespace kartozweb::textform {

inline constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Blanks in the sense of HTTP's OWS: spaces and tabs.
inline constexpr std::string_view kBlanks = " \t";

// `text` without the characters of `blanks` at either end.
inline constexpr std::string_view Trim(std::string_view text, std::string_view blanks = kBlanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace kartozweb::textform
