/*
 * Builds an escaped copy in one pass over the bytes.
 */
#include "notify/markup.hpp"

namespace kartozweb::notify {

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Only input is examined, so the '&' of an added entity is never escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace kartozweb::notify
