// UTF-8 decoding and encoding shared by the text forms and the JSON writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kartozweb::textform::utf8 {

// Decodes the sequence at text[at]. Returns its length (1..4) and stores the code point, or
// returns 0 when the bytes there are not valid UTF-8 (overlong, surrogate, truncated...).
std::size_t Decode(std::string_view text, std::size_t at, char32_t& cp);
void Append(std::string& out, char32_t cp);

// Whether `cp` changes how the text around it is shown rather than showing as itself: the
// format characters (Unicode category Cf: the bidirectional embeddings, overrides, isolates
// and marks, zero-width characters, the soft hyphen, invisible operators, tags...) and the
// line and paragraph separators. In a viewer that reorders text, "\u202e" makes a refused
// host read as an allowed one; such characters are shown as escapes, like controls.
bool ChangesDisplay(char32_t cp);

}  // namespace kartozweb::textform::utf8
