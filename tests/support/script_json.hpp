// The pieces of the JSON step lists the scripted Python peers read (WsScript, RawScript).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kartozweb::testing::script_json {

// `text` as a JSON string, quotes and escapes included.
std::string Quoted(std::string_view text);
// Bytes as lower-case hex digits, two a byte.
std::string Hex(std::string_view bytes);
// A number as the peers read it (seconds may have a fraction).
std::string Number(double value);
// The steps, each already JSON, as one JSON list.
std::string List(const std::vector<std::string>& steps);

}  // namespace kartozweb::testing::script_json
