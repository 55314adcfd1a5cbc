// Parsing with Boost.JSON, plus a scanner that walks already-validated text to find the
// exact text of members and elements.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>

#include <algorithm>
#include <charconv>

#include "json/json.hpp"
#include "json/wiping_resource.hpp"
#include "textform/utf8.hpp"

namespace kartozweb::json {
namespace utf8 = textform::utf8;
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = 10000;          // deep but finite: the parser keeps its own stack
  opt.allow_invalid_utf8 = true;  // decoded like any other text; writers re-encode safely
  return opt;
}

std::string Describe(std::string_view input, std::size_t consumed,
                     const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete || consumed >= input.size()) {
    return "unexpected end of JSON input";
  }
  std::string out = "syntax error at offset " + std::to_string(consumed);
  unsigned char c = static_cast<unsigned char>(input[consumed]);
  if (c >= 0x20 && c < 0x7F) {
    out += ": invalid character '";
    out.push_back(static_cast<char>(c));
    out += "'";
  }
  out += " (" + ec.message() + ")";
  return out;
}

// For the parser alone: takes note of the outermost value's kind and keeps nothing else.
struct KindOfFirst {
  using string_view = boost::json::string_view;
  using error_code = boost::system::error_code;
  // NOLINTBEGIN(readability-identifier-naming): the parser asks for these by name.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  // NOLINTEND(readability-identifier-naming)

  boost::json::kind kind = boost::json::kind::null;
  std::size_t depth = 0;

  bool Value(boost::json::kind k) {
    if (depth == 0) kind = k;
    return true;
  }
  bool Open(boost::json::kind k) {
    Value(k);
    ++depth;
    return true;
  }
  bool Close() {
    --depth;
    return true;
  }
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return Open(boost::json::kind::object); }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  bool on_array_begin(error_code&) { return Open(boost::json::kind::array); }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return Value(boost::json::kind::string); }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return Value(boost::json::kind::int64); }
  bool on_uint64(std::uint64_t, string_view, error_code&) {
    return Value(boost::json::kind::uint64);
  }
  bool on_double(double, string_view, error_code&) { return Value(boost::json::kind::double_); }
  bool on_bool(bool, error_code&) { return Value(boost::json::kind::bool_); }
  bool on_null(error_code&) { return Value(boost::json::kind::null); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Index just past the string token that starts at text[at] (the opening quote).
std::size_t SkipString(std::string_view text, std::size_t at) {
  // A backslash and the character after it are stepped over as a pair, so an escaped quote does
  // not end the token. For "a\"b" starting at 0, the scan visits 1, 2, 4 and 5, finds the closing
  // quote there and returns 6.
  ++at;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return at + 1;
}

// Index just past the (valid) value that starts at text[at].
std::size_t SkipValue(std::string_view text, std::size_t at) {
  char c = text[at];
  if (c == '"') return SkipString(text, at);
  // A number, true, false or null has no closing mark of its own, so it runs up to white space, a
  // comma, a closing bracket or the end of the text.
  if (c != '{' && c != '[') {
    while (at < text.size() && !IsSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
           text[at] != ']')
      ++at;
    return at;
  }
  // Braces and brackets share one counter, which is enough because the text is already known to be
  // valid and so properly nested. In [1,{"a":"]"}] the depth goes 1, 2, 1, 0 and the result is 13.
  int depth = 0;
  while (at < text.size()) {
    char d = text[at];
    // Strings are jumped over whole, otherwise a bracket inside one would change the depth and end
    // the value too early.
    if (d == '"') {
      at = SkipString(text, at);
      continue;
    }
    if (d == '{' || d == '[') ++depth;
    if (d == '}' || d == ']') {
      if (--depth == 0) return at + 1;
    }
    ++at;
  }
  return at;
}

// Expects a hex digit: whatever is not 0-9 or a-f is computed as if it were A-F.
unsigned HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

char32_t Read4(std::string_view s) {
  char32_t v = 0;
  for (char c : s.substr(0, 4)) v = (v << 4) | HexDigit(c);
  return v;
}

// Unescapes the (valid) string token `token`, quotes included. Never longer than the
// token's body, so sized once: no reallocation leaves a copy of the text behind.
std::string Unescape(std::string_view token) {
  const std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    // The run up to the next escape, most often the whole text, is copied as one.
    const std::size_t escape = std::min(body.find('\\', i), body.size());
    out.append(body.substr(i, escape - i));
    if (escape == body.size()) break;
    i = escape + 1;
    switch (const char e = body[i]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t cp = Read4(body.substr(i + 1));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < body.size() && body.substr(i + 1, 2) == "\\u") {
          char32_t lo = Read4(body.substr(i + 3));
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        utf8::Append(out, cp);
        break;
      }
      default: out.push_back(e); break;  // \" \\ \/
    }
    ++i;
  }
  return out;
}

std::string_view KindOf(std::string_view text) {
  // Judges by the first character alone, which suffices for valid JSON. front() must not be called
  // on empty text, hence the '\0'.
  switch (text.empty() ? '\0' : text.front()) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

std::string WrongType(std::string_view text, std::string_view want) {
  return "cannot read " + std::string(KindOf(text)) + " " +
         std::string(text.substr(0, std::min<std::size_t>(text.size(), 40))) + " as " +
         std::string(want);
}

template <class Int>
Expected<std::optional<Int>, std::string> ReadInteger(std::string_view text,
                                                      std::string_view want) {
  if (text == "null") return std::optional<Int>{};
  if (KindOf(text) != "number") return Fail(WrongType(text, want));
  if (text.find_first_of(".eE") != std::string_view::npos) {
    return Fail("number " + std::string(text) + " is not an integer");
  }
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("number " + std::string(text) + " is out of range for " + std::string(want));
  }
  return std::optional<Int>{v};
}

}  // namespace

namespace {

// Feeds `input` to `parser`; the exact text of the first value, or what is wrong.
// What a parser's first pass over `input` gives: the exact text of the first value (the
// `consumed` bytes without the white space around it), or why there is none.
Expected<std::string_view, std::string> FirstValueText(std::string_view input, std::size_t consumed,
                                                       const boost::system::error_code& ec) {
  if (ec) return Fail(Describe(input, consumed, ec));
  std::size_t begin = SkipSpace(input, 0);
  std::size_t end = consumed;
  while (end > begin && IsSpace(input[end - 1])) --end;
  return input.substr(begin, end - begin);
}

Expected<std::string_view, std::string> ParseInto(boost::json::parser& parser,
                                                  std::string_view input) {
  boost::system::error_code ec;
  const std::size_t consumed = parser.write_some(input.data(), input.size(), ec);
  return FirstValueText(input, consumed, ec);
}

}  // namespace

Expected<Parsed, std::string> ParseFirst(std::string_view input) {
  // Both the parser's scratch space and the value it makes are wiped when freed: the text
  // may be a SAM server's batch of commands.
  boost::json::parser parser(WipingStorage(), Options());
  parser.reset(WipingStorage());
  auto text = ParseInto(parser, input);
  if (!text) return Fail(std::move(text).error());
  return Parsed{parser.release(), *text};
}

Expected<Scanned, std::string> ScanFirst(std::string_view input) {
  // Checked by the same parser, without building a value: nothing of the text is copied,
  // so nothing is left to wipe (the text may be a SAM server's batch of commands).
  boost::json::basic_parser<KindOfFirst> parser(Options());
  boost::system::error_code ec;
  const std::size_t consumed = parser.write_some(false, input.data(), input.size(), ec);
  auto text = FirstValueText(input, consumed, ec);
  if (!text) return Fail(std::move(text).error());
  return Scanned{parser.handler().kind, *text};
}

Expected<Parsed, std::string> ParseWhole(std::string_view input) {
  auto first = ParseFirst(input);
  if (!first) return first;
  std::size_t after =
      static_cast<std::size_t>(first->text.data() + first->text.size() - input.data());
  std::size_t rest = SkipSpace(input, after);
  if (rest != input.size()) {
    std::string what = "invalid text after the JSON value at offset " + std::to_string(rest);
    return Fail(std::move(what));
  }
  return first;
}

std::vector<Member> ObjectMembers(std::string_view text) {
  std::vector<Member> members;
  members.reserve(8);  // what the wire messages have; more grow it
  std::size_t at = SkipSpace(text, 1);
  while (at < text.size() && text[at] == '"') {
    std::size_t key_end = SkipString(text, at);
    std::string key = Unescape(text.substr(at, key_end - at));
    at = SkipSpace(text, SkipSpace(text, key_end) + 1);  // past ':'
    std::size_t value_end = SkipValue(text, at);
    members.push_back(Member{std::move(key), text.substr(at, value_end - at)});
    at = SkipSpace(text, value_end);
    if (at < text.size() && text[at] == ',') at = SkipSpace(text, at + 1);
  }
  return members;
}

std::vector<std::string_view> ArrayElements(std::string_view text) {
  std::vector<std::string_view> elements;
  elements.reserve(16);
  std::size_t at = SkipSpace(text, 1);
  while (at < text.size() && text[at] != ']') {
    std::size_t end = SkipValue(text, at);
    elements.push_back(text.substr(at, end - at));
    at = SkipSpace(text, end);
    if (at < text.size() && text[at] == ',') at = SkipSpace(text, at + 1);
  }
  return elements;
}

bool KeyNames(std::string_view key, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Giving both end iterators makes keys of different length unequal instead of reading past the
  // shorter one.
  return std::equal(key.begin(), key.end(), name.begin(), name.end(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

const Member* FindMember(const std::vector<Member>& members, std::string_view name) {
  const Member* found = nullptr;
  for (const Member& m : members) {
    // There is no early exit, so a later duplicate replaces an earlier one. The pointer refers
    // into members and is valid only while that vector is unchanged.
    if (KeyNames(m.key, name)) found = &m;
  }
  return found;
}

Expected<std::optional<std::string>, std::string> ReadString(std::string_view text) {
  // Token text is compared, so the quoted string "null" is still read as a string.
  if (text == "null") return std::optional<std::string>{};
  if (KindOf(text) != "string") return Fail(WrongType(text, "a string"));
  return std::optional<std::string>{Unescape(text)};
}

Expected<std::optional<std::int64_t>, std::string> ReadInt64(std::string_view text) {
  return ReadInteger<std::int64_t>(text, "a 64-bit integer");
}

Expected<std::optional<std::uint64_t>, std::string> ReadUint64(std::string_view text) {
  return ReadInteger<std::uint64_t>(text, "an unsigned 64-bit integer");
}

Expected<std::optional<bool>, std::string> ReadBool(std::string_view text) {
  if (text == "null") return std::optional<bool>{};
  if (text == "true") return std::optional<bool>{true};
  if (text == "false") return std::optional<bool>{false};
  return Fail(WrongType(text, "a boolean"));
}

Expected<std::optional<std::string>, std::string> ReadRaw(std::string_view text) {
  if (text == "null") return std::optional<std::string>{};
  // Makes a copy, so the result does not depend on the lifetime of the input buffer.
  return std::optional<std::string>{std::string(text)};
}

}  // namespace kartozweb::json
