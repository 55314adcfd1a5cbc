// Reading and writing JSON the way both wire protocols and the program's files need it:
// the first value or the whole text, every member of an object in document order (so the
// last of duplicate keys can win), keys matched without regard to letter case, and values
// that must pass through kept as their exact text.
//
// Reading parses with Boost.JSON; writing is ours because Boost.JSON's serializer cannot
// embed raw values or escape <, > and &.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/expected.hpp"

namespace kartozweb::json {

// One JSON value and its exact text within the input (no surrounding white space).
struct Parsed {
  boost::json::value value;
  std::string_view text;
};

// The first JSON value in `input`; whatever follows it is not looked at. The error text
// says what went wrong ("unexpected end of JSON input", "syntax error at offset 7: ...").
Expected<Parsed, std::string> ParseFirst(std::string_view input);
// `input` must hold exactly one JSON value, white space around it allowed.
Expected<Parsed, std::string> ParseWhole(std::string_view input);

// The first JSON value in `input` checked as ParseFirst checks it, and its kind and exact
// text, for readers that go on with the text alone (ObjectMembers ...): the value is not
// kept, so for inputs of a few KiB nothing of it goes to the heap.
struct Scanned {
  boost::json::kind kind = boost::json::kind::null;
  std::string_view text;
};
Expected<Scanned, std::string> ScanFirst(std::string_view input);

struct Member {
  std::string key;        // unescaped
  std::string_view text;  // the member value's exact text
};

// The members of `object_text` (valid JSON object text, e.g. Parsed::text) in document
// order, duplicates included.
std::vector<Member> ObjectMembers(std::string_view object_text);
// The elements of `array_text` (valid JSON array text) as their exact texts.
std::vector<std::string_view> ArrayElements(std::string_view array_text);
// Whether a member key names the field `name`: equal without regard to ASCII letter case.
bool KeyNames(std::string_view key, std::string_view name);
// The last member whose key names `name` (see KeyNames).
const Member* FindMember(const std::vector<Member>& members, std::string_view name);

// Typed reading of one member value's text. Each fails with a readable message naming
// what was expected; `null` gives nullopt. Integers must be written without fraction or
// exponent and lie within the type's range.
Expected<std::optional<std::string>, std::string> ReadString(std::string_view text);
Expected<std::optional<std::int64_t>, std::string> ReadInt64(std::string_view text);
Expected<std::optional<std::uint64_t>, std::string> ReadUint64(std::string_view text);
Expected<std::optional<bool>, std::string> ReadBool(std::string_view text);
// Any value, kept as its exact text; `null` gives nullopt like every reader here.
Expected<std::optional<std::string>, std::string> ReadRaw(std::string_view text);

// Reads the field `name` of an object's `members` into `out` with `read` (one of the
// readers above, or one of the same shape). The last member that names the field gives
// the value, but every one of them must pass `read`: a duplicate key must not smuggle a
// wrong-typed value past the check. What `read` gives as nullopt (null, for every reader
// here) leaves `out` as it is, as an absent field does. False, with `error` saying which
// field and why, when a member fails.
template <class T, class Reader>
bool ReadField(const std::vector<Member>& members, std::string_view name, Reader read, T& out,
               std::string& error) {
  // One pass: each member that names the field is read once, and the last one read stands.
  std::remove_cvref_t<decltype(*read(std::string_view()))> last;
  for (const Member& member : members) {
    if (!KeyNames(member.key, name)) continue;
    auto value = read(member.text);
    if (!value) {
      error = "field \"" + std::string(name) + "\": " + value.error();
      return false;
    }
    last = std::move(*value);
  }
  if (last) out = std::move(*last);
  return true;
}

// `value_text` (valid JSON) without white space between tokens, with <, >, &, U+2028 and
// U+2029 inside strings escaped; everything else, numbers included, kept as written.
std::string Compact(std::string_view value_text);

// A JSON string literal: quotes, escapes for ", \ and control characters, \u003c \u003e
// \u0026 \u2028 \u2029, invalid UTF-8 replaced by U+FFFD.
std::string QuoteString(std::string_view text);

// Compact JSON, built front to back. Commas are placed by the writer.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(std::int64_t value);
  Writer& Uint(std::uint64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // A valid JSON value's text, embedded as Compact() gives it.
  Writer& Raw(std::string_view value_text);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace kartozweb::json
