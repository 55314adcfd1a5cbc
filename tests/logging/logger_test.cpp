#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "textform/utf8.hpp"

namespace kartozweb::logging {
namespace {

TEST(FormatLine, DateTimeMicrosecondsAndOneLineEnd) {
  std::regex with_micros(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello\n)");
  std::regex without(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)");
  EXPECT_TRUE(std::regex_match(FormatLine("hello", true), with_micros));
  EXPECT_TRUE(std::regex_match(FormatLine("hello\n", true), with_micros)) << "no second line end";
  EXPECT_TRUE(std::regex_match(FormatLine("hello", false), without));
}

TEST(FormatLine, LineBreaksInsideAMessageCannotForgeLines) {
  std::string line = FormatLine("Bad URI scheme: x\n2026/01/01 00:00:00.000000 Quitting\r", true);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find(R"(x\n2026/01/01 00:00:00.000000 Quitting\r)"), std::string::npos) << line;
}

// The message as written, without the time stamp and the line end.
std::string Written(std::string_view message) {
  std::string line = FormatLine(message, true);
  return line.substr(27, line.size() - 28);
}

TEST(FormatLine, ControlCharactersAreWrittenEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"tab\there", R"(tab\there)"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"del\x7f \x01\x1f", R"(del\x7f \x01\x1f)"},
      {"csi \xc2\x9b"
       "31m",
       R"(csi \u009b31m)"},
      {"c1 \xc2\x80 \xc2\x9f", R"(c1 \u0080 \u009f)"},
      // Text that is not UTF-8: byte by byte, so no byte can reach a terminal as C1.
      {"lone \x9b"
       "31m",
       R"(lone \x9b31m)"},
      {"overlong \xc0\x9b \xe0\x82\x9b", R"(overlong \xc0\x9b \xe0\x82\x9b)"},
      {"cut \xc2", R"(cut \xc2)"},
      {"lead then ESC \xc2\x1b", R"(lead then ESC \xc2\x1b)"},
      {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)"},
      // Characters that reorder or hide text: a refused host must read as itself in every
      // viewer. RLO, LRE, PDF, RLI, PDI, RLM, ALM, zero-width space, line separator, a tag.
      {"URI host not allowed: wss://\xe2\x80\xae"
       "elpmaxe.zotrak\xe2\x80\xac.evil/x",
       R"(URI host not allowed: wss://\u202eelpmaxe.zotrak\u202c.evil/x)"},
      {"\xe2\x80\xaa \xe2\x81\xa7 \xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c \xe2\x80\x8b \xe2\x80\xa8 "
       "\xf3\xa0\x81\x81",
       R"(\u202a \u2067 \u2069 \u200f \u061c \u200b \u2028 \U000e0041)"},
      // Their neighbours show as themselves: per mille, hyphen, Arabic comma.
      {"\xe2\x80\xb0 \xe2\x80\x90 \xd8\x8c", "\xe2\x80\xb0 \xe2\x80\x90 \xd8\x8c"},
      // Printable text stays as it is, whatever its script; so does a backslash.
      {"2.5\xc2\xb5s \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 a\\b",
       "2.5\xc2\xb5s \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 a\\b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Written(c.message), c.written) << ::testing::PrintToString(c.message);
}

// Every one- and two-byte message: what reaches the file is valid UTF-8 without any C0, DEL
// or C1 control, apart from the one line end.
TEST(FormatLine, NoByteSequenceReachesTheFileAsAControl) {
  for (int first = 0; first < 256; ++first) {
    for (int second = -1; second < 256; ++second) {
      std::string message(1, static_cast<char>(first));
      if (second >= 0) message.push_back(static_cast<char>(second));
      const std::string written = Written(message);
      for (std::size_t at = 0; at < written.size();) {
        char32_t cp = 0;
        const std::size_t length = textform::utf8::Decode(written, at, cp);
        ASSERT_NE(length, 0u) << "invalid UTF-8 written for " << ::testing::PrintToString(message);
        ASSERT_FALSE(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            << "control " << static_cast<unsigned>(cp) << " written for "
            << ::testing::PrintToString(message);
        at += length;
      }
    }
  }
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Log("thread ", t, " line ", i, " ", std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 800u);
  std::regex whole(R"(thread \d line \d+ x{100})");
  for (const auto& m : messages) ASSERT_TRUE(std::regex_match(m, whole)) << m;
}

}  // namespace
}  // namespace kartozweb::logging
