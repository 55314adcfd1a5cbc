/*
 * Checks JSON reading and writing that pass values along as their exact source text, so nothing is
 * rounded or respelled on the way. ParseFirst and ScanFirst cut the first value out of the input,
 * ObjectMembers and ArrayElements split such a text into the texts of its parts, and the typed
 * readers turn one text into a C++ value. ReadField combines lookup and typed reading for a named
 * field. Compact, Writer and QuoteString produce text. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace kartozweb::json {
namespace {

TEST(ParseFirst, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string_view input;
    std::string_view text;  // exact text of the first value; empty = must fail
  };
  // White space around the value is not part of its text: " [1, 2] " gives "[1, 2]", with the
  // inner space kept.
  const Case cases[] = {
      {R"({"a":1} xyz)", R"({"a":1})"},
      {R"(  {"a":1}{"b":2})", R"({"a":1})"},
      {"null", "null"},
      {"123", "123"},
      {" [1, 2] ", "[1, 2]"},
      {"", ""},
      {"   ", ""},
      {"{", ""},
      {"garbage", ""},
      {R"({"a":})", ""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseFirst(c.input);
    if (c.text.empty()) {
      EXPECT_FALSE(parsed) << c.input;
    } else {
      ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
      EXPECT_EQ(parsed->text, c.text);
    }
  }
  // Input that merely stops too early has its own message, the same for no input at all and for an
  // object left open.
  EXPECT_EQ(ParseFirst("").error(), "unexpected end of JSON input");
  EXPECT_EQ(ParseFirst(R"({"a":1)").error(), "unexpected end of JSON input");
}

// The scan checks without building a value; it must agree with the parse that builds one
// on every text: the same kind, the same exact text, the same error.
TEST(ScanFirst, AgreesWithParseFirst) {
  // The two depths lie on either side of 10000 nested arrays. The views in the table below point
  // into these strings, so both must outlive it.
  const std::string deep_ok = std::string(9999, '[') + std::string(9999, ']');
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string_view inputs[] = {
      R"({"a":1} xyz)",
      R"(  {"a":[1,{"b":null}]}{"b":2})",
      "null",
      "true",
      "false",
      "123",
      "-5",
      "18446744073709551615",
      "1.5e3",
      R"("s\u00e9")",
      " [1, 2] ",
      "",
      "   ",
      "{",
      "[1,",
      "garbage",
      R"({"a":})",
      R"({"a":1,})",
      "[1,]",
      "/* c */ 1",
      "\"\xff\xfe\"",
      "01",
      "-",
      R"({"a":1,"a":2})",
      deep_ok,
      too_deep,
      "\t\n{}\r\n",
      R"("unterminated)",
  };
  for (std::string_view input : inputs) {
    // Cut to 40 characters, or a failure would print nearly 20000 brackets for the deep inputs.
    SCOPED_TRACE(std::string(input.substr(0, 40)));
    auto scanned = ScanFirst(input);
    auto parsed = ParseFirst(input);
    // Must stop the test on a mismatch: the lines below read error() or the value from both
    // results after looking at only one.
    ASSERT_EQ(scanned.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(scanned.error(), parsed.error());
      continue;
    }
    EXPECT_EQ(scanned->kind, parsed->value.kind());
    EXPECT_EQ(scanned->text, parsed->text);
  }
}

TEST(ParseWhole, RefusesTextAfterTheValue) {
  EXPECT_TRUE(ParseWhole(" {\"a\":1}\n "));
  EXPECT_FALSE(ParseWhole(R"({"a":1} x)"));
  EXPECT_FALSE(ParseWhole(R"({"a":1}{})"));
}

TEST(ObjectMembers, KeepsOrderDuplicatesAndExactValueText) {
  auto parsed = ParseFirst(
      R"({ "id" : 18446744073709551616 , "A\u0042":{"x": [1, 2.50]}, "ab":"\"q\"","Id":null })");
  ASSERT_TRUE(parsed);
  auto members = ObjectMembers(parsed->text);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "id");
  EXPECT_EQ(members[0].text, "18446744073709551616");
  EXPECT_EQ(members[1].key, "AB");
  EXPECT_EQ(members[1].text, R"({"x": [1, 2.50]})");
  EXPECT_EQ(members[2].text, R"("\"q\"")");
  // Keys match without regard to case and the last one wins.
  EXPECT_EQ(FindMember(members, "ID")->text, "null");
  // Both "AB" and "ab" match here; the later one, at index 2, is returned.
  EXPECT_EQ(FindMember(members, "ab")->text, R"("\"q\"")");
  // A missing key gives a null pointer, so callers must test the result before using it.
  EXPECT_EQ(FindMember(members, "missing"), nullptr);
  EXPECT_TRUE(ObjectMembers("{}").empty());
}

TEST(ArrayElements, GivesExactTexts) {
  // 1e400 is too large for a double, and the comma inside the string must not split the element.
  auto elements = ArrayElements(R"([ 1e400 , "a,b", [ ], {"k":[1,2]} ])");
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[0], "1e400");
  EXPECT_EQ(elements[1], R"("a,b")");
  EXPECT_EQ(elements[2], "[ ]");
  EXPECT_EQ(elements[3], R"({"k":[1,2]})");
  EXPECT_TRUE(ArrayElements("[]").empty());
}

TEST(TypedReaders, AcceptOnlyTheirType) {
  // Two layers: the outer result says whether the text had the right type, the inner optional is
  // empty for null.
  EXPECT_EQ(*ReadUint64("18446744073709551615"),
            std::optional<std::uint64_t>(18446744073709551615u));
  EXPECT_EQ(*ReadUint64("0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(*ReadUint64("null"), std::nullopt);
  // The first is one past the maximum. 1.0 and 1e3 are whole in value but still refused, because a
  // fraction or exponent in the spelling is enough.
  for (std::string_view bad :
       {"18446744073709551616", "-1", "1.5", "1e3", "\"7\"", "true", "1.0"}) {
    EXPECT_FALSE(ReadUint64(bad)) << bad;
  }
  EXPECT_EQ(*ReadInt64("-9223372036854775808"), std::optional<std::int64_t>(INT64_MIN));
  EXPECT_FALSE(ReadInt64("9223372036854775808"));
  // The surrogate pair d83d de00 joins into U+1F600, which is the four bytes f0 9f 98 80 in UTF-8.
  EXPECT_EQ(*ReadString(R"("a\u00e9\ud83d\ude00\n")"),
            std::optional<std::string>("a\xc3\xa9\xf0\x9f\x98\x80\n"));
  EXPECT_FALSE(ReadString("12"));
  EXPECT_EQ(*ReadBool("false"), std::optional<bool>(false));
  EXPECT_FALSE(ReadBool("0"));
  EXPECT_NE(ReadString("[1]").error().find("array"), std::string::npos);
}

// Escapes at either end, next to each other and between plain runs; surrogates paired,
// alone or followed by a non-surrogate; bytes that are not UTF-8 kept as they are.
TEST(TypedReaders, StringEscapesWhereverTheyStand) {
  // ef bf bd is U+FFFD, which replaces a surrogate without its partner; in the d83d 0041 case the
  // A after it is kept. Some expected literals are split because a hex escape would otherwise
  // swallow the following "e" or "A".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\"quoted\"")", "\"quoted\""},
      {R"("a\\b\/c")", "a\\b/c"},
      {R"("\n\t\r\b\f")", "\n\t\r\b\f"},
      {R"("x\u0041y\u00e9")", "xAy\xc3\xa9"},
      {R"("\ud83d\ude00end")",
       "\xf0\x9f\x98\x80"
       "end"},
      {R"("lone \ud83d here")", "lone \xef\xbf\xbd here"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {"\"raw \xff\xfe\"", "raw \xff\xfe"},
  };
  for (const auto& [token, text] : cases) {
    auto read = ReadString(token);
    // Checks both layers, since the next line dereferences both.
    ASSERT_TRUE(read && *read) << token;
    EXPECT_EQ(**read, text) << token;
  }
}

// The last member naming a field wins, every one of them must hold the field's type, null
// reads as absent, and keys match without regard to letter case.
TEST(ReadField, LastWinsEveryDuplicateIsCheckedNullIsAbsent) {
  struct Case {
    const char* object;
    std::optional<std::int64_t> value;  // what "id" reads as when it reads
    bool reads;
  } cases[] = {
      {R"({"id":1})", 1, true},           {R"({"ID":1,"Id":2})", 2, true},
      {R"({"id":1,"id":null})", 7, true},  // null leaves the value as it was
      {R"({"id":null,"id":3})", 3, true}, {R"({"other":"x"})", 7, true},  // absent likewise
      {R"({"id":"1","id":2})", 7, false},  // a wrong-typed duplicate spoils the field
      {R"({"id":2,"id":"1"})", 7, false}, {R"({"id":1.5})", 7, false},
  };
  for (const Case& c : cases) {
    const std::vector<Member> members = ObjectMembers(c.object);
    // Starts at 7 so that a field left untouched can be told from one that was read. In rows that
    // must fail, the value column is not compared.
    std::optional<std::int64_t> id = 7;
    std::string error;
    EXPECT_EQ(ReadField(members, "id", ReadInt64, id, error), c.reads) << c.object;
    if (c.reads) {
      EXPECT_EQ(id, c.value) << c.object;
      EXPECT_EQ(error, "") << c.object;
    } else {
      EXPECT_TRUE(error.starts_with("field \"id\": ")) << error;
    }
  }
  std::optional<std::string> raw;
  std::string error;
  ASSERT_TRUE(ReadField(ObjectMembers(R"({"r":null})"), "r", ReadRaw, raw, error));
  EXPECT_EQ(raw, std::nullopt);
  ASSERT_TRUE(ReadField(ObjectMembers(R"({"r":[ 1, {"a":2} ]})"), "r", ReadRaw, raw, error));
  EXPECT_EQ(raw, R"([ 1, {"a":2} ])");
}

TEST(Compact, DropsWhiteSpaceKeepsNumbersEscapesHtml) {
  // White space goes only between tokens: the key "a b" keeps its blank. Numbers keep their
  // spelling, so 2.50e+3 is not shortened and the 30-digit integer loses no digits.
  EXPECT_EQ(
      Compact(" { \"a b\" : [ 1 , 2.50e+3 , 123456789012345678901234567890 ] ,\n\"c\":\"<&>\" } "),
      R"({"a b":[1,2.50e+3,123456789012345678901234567890],"c":"\u003c\u0026\u003e"})");
  EXPECT_EQ(Compact(R"("q\"\\ \u0041")"), R"("q\"\\ \u0041")");
  // These bytes are U+2028, which JSON allows raw in strings but older JavaScript treats as a line
  // end.
  EXPECT_EQ(Compact("\"\xe2\x80\xa8\""), R"("\u2028")");
}

TEST(Writer, WritesCompactJsonInTheGivenOrder) {
  // The caller never writes commas or colons; the writer places them. Raw text is compacted on the
  // way in, so " [ 1 ,2 ] " comes out as [1,2].
  Writer w;
  w.BeginObject()
      .Key("id")
      .Null()
      .Key("method")
      .String("STATE")
      .Key("params")
      .BeginObject()
      .Key("state")
      .String("READY")
      .EndObject()
      .Key("list")
      .BeginArray()
      .Int(-1)
      .Uint(18446744073709551615u)
      .Bool(true)
      .Raw(" [ 1 ,2 ] ")
      .EndArray()
      .Key("empty")
      .BeginArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"id":null,"method":"STATE","params":{"state":"READY"},"list":[-1,18446744073709551615,true,[1,2]],"empty":[]})");
}

TEST(QuoteString, EscapesWhatJsonAndHtmlNeed) {
  EXPECT_EQ(QuoteString("a\"b\\c\n\t\x01<>&"), R"("a\"b\\c\n\t\u0001\u003c\u003e\u0026")");
  EXPECT_EQ(QuoteString("\xff"
                        "ok"),
            R"("\ufffdok")");
  // Valid text beyond ASCII passes through unescaped.
  EXPECT_EQ(QuoteString("\xc3\xa9"), "\"\xc3\xa9\"");
}

}  // namespace
}  // namespace kartozweb::json
