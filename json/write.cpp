#include <charconv>

#include "json/json.hpp"
#include "textform/utf8.hpp"

namespace kartozweb::json {
namespace utf8 = textform::utf8;
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

// Appends the body of a string literal (no quotes). Used both for our own strings and for
// the insides of string tokens that pass through, where `raw` holds escapes already.
void AppendEscaped(std::string& out, std::string_view text, bool raw) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        case '"':
        case '\\':
          if (raw) {
            out.push_back(static_cast<char>(c));
            if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
          } else {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
          }
          break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = utf8::Decode(text, i, cp);
    if (len == 0) {
      out += "\\ufffd";  // not UTF-8: never put invalid text on the wire
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(cp));
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

std::string QuoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(out, text, false);
  out.push_back('"');
  return out;
}

std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    // Only white space outside strings gets here, and valid JSON never needs it to keep tokens
    // apart: { "a" : [1, 2] } becomes {"a":[1,2]}.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.push_back('"');
    AppendEscaped(out, text.substr(i + 1, end - i - 1), true);
    out.push_back('"');
    i = end + 1;
  }
  return out;
}

void Writer::BeforeValue() {
  // A value after its key takes no comma, as Key has already placed the one for the pair. For
  // {"a":1,"b":2} the key a clears the object's flag, 1 returns here, and the key b finds the flag
  // cleared and writes the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which has to test and clear the flag of the enclosing container, not
  // of this new one.
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // Uncovers the enclosing container's flag, cleared when this one began, so the next sibling gets
  // its comma.
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  out_ += QuoteString(key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  out_ += QuoteString(text);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  char buf[24];
  // The longest result, -9223372036854775808, has 20 characters, so 24 bytes suffice and ec needs
  // no test.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Uint(std::uint64_t value) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view value_text) {
  BeforeValue();
  out_ += Compact(value_text);
  return *this;
}

}  // namespace kartozweb::json
