/*
 * Builds JSON text by plain concatenation, so a step already in JSON goes into a list unchanged
 * and only raw text is escaped.
 */
#include "tests/support/script_json.hpp"

#include <boost/json.hpp>

#include <sstream>

namespace kartozweb::testing::script_json {

std::string Quoted(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Number(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

std::string List(const std::vector<std::string>& steps) {
  std::string out = "[";
  // The size passes 1 once a step follows the bracket: steps 1 and 2 give [1,2], no steps give [].
  for (const std::string& step : steps) out += (out.size() > 1 ? "," : "") + step;
  return out + "]";
}

}  // namespace kartozweb::testing::script_json
