#include "cmd/kartozweb/banner.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kartozweb::app {
namespace {

TEST(BannerTest, StartedLineListsTheWholeArgumentVector) {
  EXPECT_EQ(StartedLine(42, {"/usr/bin/kartozweb", "kartoz:wss://h/", "x"}),
            "Started (pid = 42): [/usr/bin/kartozweb kartoz:wss://h/ x]\n");
  EXPECT_EQ(StartedLine(7, {"kartozweb"}), "Started (pid = 7): [kartozweb]\n");
}

TEST(BannerTest, SupportLine) {
  const std::string line = SupportLine("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex("Support: version = 1\\.4\\.0, id = 0123456789abcdef0123456789abcdef, os = linux, "
                 "arch = (amd64|arm64|386|arm), compiler = (gcc|clang) \\d+\\.\\d+\\.\\d+\n")))
      << line;
  EXPECT_NE(SupportLine("").find(", id = , "), std::string::npos);
}

}  // namespace
}  // namespace kartozweb::app
