/*
 * Pins the exact text that the textform helpers produce for durations, quoted strings, hex,
 * base64url and concatenation. The tests call the helpers directly on fixed input and share no
 * state. Base64url is checked in both directions, and its decoder returns either bytes or an error
 * with a text, so refusals are tested along with results.
 */
#include <gtest/gtest.h>

#include "textform/concat.hpp"
#include "textform/forms.hpp"

namespace kartozweb::textform {
namespace {

using namespace std::chrono_literals;

TEST(Duration, WritesUnitLettersExactToTheNanosecond) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  // Below one second the largest fitting unit is used, with a fraction that has no trailing zeros:
  // 1500ns is 1.5µs. From one minute up the smaller units stay even when zero, so 1h is "1h0m0s",
  // and 1h + 2min + 3500ms is "1h2m3.5s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {800us, "800\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {2500ms, "2.5s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1h, "1h0m0s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Duration(c.d), c.text) << c.d.count();
}

TEST(Quote, KeepsPrintableAndEscapesTheRest) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\"), R"("a\"b\\")");
  // The length is given because the literal holds a zero byte, where a view made from the bare
  // literal would end after two characters.
  EXPECT_EQ(Quote(std::string_view("\n\t\x00\x7f", 4)), R"("\n\t\x00\x7f")");
  // Bytes that are not valid UTF-8 are escaped one by one as \x, unlike U+0085 below, which is
  // valid UTF-8 but a control character and is escaped as a code point.
  EXPECT_EQ(Quote("\xff\xfe"), R"("\xff\xfe")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xc2\x85"), R"("\u0085")");
  // Right-to-left override, first strong isolate, a tag character.
  EXPECT_EQ(Quote("a\xe2\x80\xae"
                  "b\xe2\x81\xa8\xf3\xa0\x80\xa0"),
            R"("a\u202eb\u2068\U000e0020")");
}

TEST(Hex, LowerCaseWithoutSeparators) {
  EXPECT_EQ(Hex(Bytes{0x90, 0x00, 0xAB}), "9000ab");
  EXPECT_EQ(Hex(Bytes{}), "");
}

TEST(Base64Url, RoundTripsAndRefusesOtherForms) {
  // Lengths 0 to 7 cover all three remainders modulo 3, hence no padding, one "=" and two.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0xF8 + i));
    std::string text = EncodeBase64Url(b);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = DecodeBase64Url(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(EncodeBase64Url(Bytes{0xFB, 0xFF}), "-_8=");
  EXPECT_EQ(*DecodeBase64Url("AKQEAA=="), (Bytes{0x00, 0xA4, 0x04, 0x00}));
  // In order: the standard alphabet, padding missing or short, "=" inside a group, a group of
  // padding alone, one "=" missing, a lone digit (6 bits, less than a byte), data after the
  // padding, and a space.
  for (std::string_view bad : {"+/8=", "AKQEAA", "AKQEAA=", "AK=EAA==", "AKQE====", "AKQ",
                               "A===", "AKQEAA==AAAA", "AK QE"}) {
    EXPECT_FALSE(DecodeBase64Url(bad)) << bad;
  }
  EXPECT_EQ(DecodeBase64Url("+/8=").error(), "illegal base64 data at input byte 0");
}

// The test vectors of RFC 4648 section 10, which a round trip alone would not catch (an
// encoder and decoder wrong the same way agree with each other), each appended after
// text already in the string.
TEST(Base64Url, KnownVectorsAppendedAfterWhatIsThere) {
  const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, digits] : vectors) {
    const Bytes bytes(plain.begin(), plain.end());
    std::string out = "[\"";
    AppendBase64Url(out, bytes);
    EXPECT_EQ(out, "[\"" + std::string(digits)) << plain;
    auto back = DecodeBase64Url(digits);
    ASSERT_TRUE(back) << digits;
    EXPECT_EQ(*back, bytes) << digits;
  }
}

TEST(Concat, PlainTextForms) {
  // A char is written as the character, not its number, a bool as a word, and an error_code as its
  // message.
  EXPECT_EQ(
      Concat("a", 1, ' ', true, std::string("x"), -5L, std::make_error_code(std::errc::timed_out)),
      "a1 truex-5Connection timed out");
}

}  // namespace
}  // namespace kartozweb::textform
