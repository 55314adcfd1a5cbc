// Text forms of bytes and durations, as log lines and wire messages show them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors/expected.hpp"
#include "textform/bytes.hpp"

namespace kartozweb::textform {

// Lower-case hexadecimal, two digits per byte, no separators: "9000".
std::string Hex(const Bytes& bytes);
std::string Hex(std::string_view bytes);

// A double-quoted, escaped form of a byte string: printable UTF-8 is kept, quotes and
// backslashes are escaped, control bytes become \n, \t, \x00-style or \u escapes, so do
// characters that change how the text is shown (utf8::ChangesDisplay; \U beyond the first
// plane), and bytes that are not UTF-8 become \xNN.
std::string Quote(std::string_view bytes);

// "2.5s", "1.5ms", "800µs" (micro sign U+00B5), "1h2m3.5s", "0s"; exact to the nanosecond.
std::string Duration(std::chrono::nanoseconds d);

// RFC 4648 section 5 alphabet ("-" and "_"), padded with "=".
std::string EncodeBase64Url(const Bytes& bytes);
// The same, appended to `out` (which a caller can reserve for a whole message).
void AppendBase64Url(std::string& out, std::span<const std::uint8_t> bytes);
// The length of the base64url form of `size` bytes.
constexpr std::size_t Base64UrlSize(std::size_t size) { return (size + 2) / 3 * 4; }
// Strict: only the url alphabet, length a multiple of four, correct padding. The error
// text says what is wrong and where.
Expected<Bytes, std::string> DecodeBase64Url(std::string_view text);

}  // namespace kartozweb::textform
