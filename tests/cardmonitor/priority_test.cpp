#include "cardmonitor/priority.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace kartozweb::cardmonitor {
namespace {

ReaderRecord Reader(std::string name, bool card) {
  ReaderRecord r;
  r.name = std::move(name);
  r.event_state = card ? (kStatePresent | 0x00030000) : 0x00010010;  // counter bits above
  return r;
}

constexpr int kCard = 0x40000000;

TEST(CardMonitorPriority, FirstMatchingPatternDecides) {
  struct Case {
    const char* name;
    int priority;
  } cases[] = {
      {"SCR3500 A Contact Reader", 1000},
      {"SCM SCR 3310 35", 1000},  // "35" anywhere after "SCR"
      {"35 SCR", 0},
      {"Identive CLOUD 2700 R Smart Card Reader", 1000},
      {"uTrust 2700 R", 1000},
      {"2700 Identive", 0},
      {"Gemalto PC Twin Reader", 999},
      {"gemalto pc twin reader", 0},  // case matters
      {"Gemplus GemPC410", 998},
      {"Identive CLOUD 4710 F Contactless Reader", 997},
      {"Gemalto SCR35", 1000},  // index 0 is tried first
      {"Plain Reader", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calculatePriority(Reader(c.name, false)), c.priority) << c.name;
    int with_card = c.priority == 0 ? 0 : c.priority + kCard;
    EXPECT_EQ(calculatePriority(Reader(c.name, true)), with_card) << c.name;
    // The pattern shown to users for a reader is the one that decided its priority.
    const std::optional<std::size_t> matched = MatchedReaderPattern(c.name);
    ASSERT_EQ(matched.has_value(), c.priority != 0) << c.name;
    if (!matched) continue;
    EXPECT_EQ(1000 - static_cast<int>(*matched), c.priority) << c.name;
    ASSERT_LT(*matched, PreferredReaderPatterns().size());
    const std::string_view text = PreferredReaderPatterns()[*matched];
    EXPECT_TRUE(std::regex_search(std::string(c.name), std::regex(text.begin(), text.end())))
        << c.name;
  }
}

TEST(CardMonitorPriority, ChoosesThePreferredReader) {
  struct Case {
    const char* what;
    std::vector<ReaderRecord> readers;
    Event expected;
  } cases[] = {
      {"no reader", {}, {State::ReaderDisconnected, ""}},
      {"pattern beats a card",
       {Reader("Gemalto A", false), Reader("Plain B", true)},
       {State::NoCard, "Gemalto A"}},
      {"a card beats the earlier of equals",
       {Reader("Gemalto 1", false), Reader("Gemalto 2", true)},
       {State::Ready, "Gemalto 2"}},
      {"no pattern: the first seen, card or not",
       {Reader("Plain 1", false), Reader("Plain 2", true)},
       {State::NoCard, "Plain 1"}},
      {"lower pattern index among cards",
       {Reader("Identive CLOUD 4710 F Contactless Reader", true),
        Reader("Identive CLOUD 2700 R Smart Card Reader", true)},
       {State::Ready, "Identive CLOUD 2700 R Smart Card Reader"}},
      {"lower pattern index among empty readers",
       {Reader("Identive CLOUD 4710 F Contactless Reader", false),
        Reader("Identive CLOUD 2700 R Smart Card Reader", false)},
       {State::NoCard, "Identive CLOUD 2700 R Smart Card Reader"}},
      {"a card beats a lower pattern index",
       {Reader("Gemalto X", false), Reader("Gemplus Y", true)},
       {State::Ready, "Gemplus Y"}},
      {"the earliest among equals",
       {Reader("Gemalto 1", true), Reader("Gemalto 2", true)},
       {State::Ready, "Gemalto 1"}},
      {"a lone reader matching nothing", {Reader("Plain", true)}, {State::Ready, "Plain"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractCurrentState(c.readers), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kartozweb::cardmonitor
