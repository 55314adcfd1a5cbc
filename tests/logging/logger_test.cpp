#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "logging/capture.hpp"
#include "logging/logger.hpp"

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
