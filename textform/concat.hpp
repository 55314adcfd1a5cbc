// Plain text forms of values, as log lines and error texts print them: text unchanged,
// integers in decimal, booleans as true or false, an error as its message.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>

namespace kartozweb::textform {

inline void Append(std::string& out, std::string_view text) { out.append(text); }
inline void Append(std::string& out, const char* text) { out.append(text); }
inline void Append(std::string& out, const std::string& text) { out.append(text); }
inline void Append(std::string& out, char c) { out.push_back(c); }
inline void Append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void Append(std::string& out, const std::error_code& ec) { out.append(ec.message()); }

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void Append(std::string& out, I value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Concat("sdk: unknown request action ", 7) == "sdk: unknown request action 7"
template <class... Parts>
std::string Concat(const Parts&... parts) {
  std::string out;
  (Append(out, parts), ...);
  return out;
}

}  // namespace kartozweb::textform
