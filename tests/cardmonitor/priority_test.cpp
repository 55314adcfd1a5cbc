/*
 * Checks how a reader's name and the presence of a card become one number, and how that number
 * picks the reader to report. The patterns are ranked by index: index 0 gives 1000, each later one
 * gives one less, and a name matching none gives 0. A card adds a large fixed amount, but only to
 * a name that matches. The tests build on each other: first the numbers, then the name matching
 * against std::regex, then the choice from whole lists of readers.
 */
#include "cardmonitor/priority.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace kartozweb::cardmonitor {
namespace {

// Builds a record as it stands after a wait. The state has counter bits set with or without a
// card, so presence must be read from its flag: a check for non-zero would see a card in
// 0x00010010.
ReaderRecord Reader(std::string name, bool card) {
  ReaderRecord r;
  r.name = std::move(name);
  r.event_state = card ? (kStatePresent | 0x00030000) : 0x00010010;  // counter bits above
  return r;
}

// Larger than any priority a name can give, so a card in a matching reader outweighs every
// pattern. The sum with 1000 still fits a 32-bit int.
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
    // No match stays at 0 even with a card. Readers matching nothing are therefore equal, and
    // their order decides.
    int with_card = c.priority == 0 ? 0 : c.priority + kCard;
    EXPECT_EQ(calculatePriority(Reader(c.name, true)), with_card) << c.name;
    // The pattern shown to users for a reader is the one that decided its priority.
    const std::optional<std::size_t> matched = MatchedReaderPattern(c.name);
    ASSERT_EQ(matched.has_value(), c.priority != 0) << c.name;
    if (!matched) continue;
    // Index and priority mirror each other: index 1 gives 999, index 3 gives 997.
    EXPECT_EQ(1000 - static_cast<int>(*matched), c.priority) << c.name;
    ASSERT_LT(*matched, PreferredReaderPatterns().size());
    const std::string_view text = PreferredReaderPatterns()[*matched];
    EXPECT_TRUE(std::regex_search(std::string(c.name), std::regex(text.begin(), text.end())))
        << c.name;
  }
}

// The patterns are shown to users as regular expressions and matched without an engine: for
// names on and around every edge of the patterns, the index matched is the first pattern
// whose expression finds a match in the name.
TEST(CardMonitorPriority, MatchingAgreesWithThePatternsAsRegularExpressions) {
  using namespace std::string_literals;
  // No expected index is written here, because the expressions supply it below, so a name can be
  // added without working out its result. Line breaks are included because a dot in an expression
  // does not match them. In "SCR\00035"s the octal escape ends after three digits, giving a zero
  // byte followed by "35", and the suffix keeps that byte from ending the string.
  const std::string names[] = {
      "SCR35",
      "SCR3",
      "SC R35",
      "SCR 35",
      "xSCRy35z",
      "35SCR",
      "SCR\n35",
      "SCR\r35",
      "SCR\u2028-35",
      "35\nSCR35",
      "SCR\n\nx SCR 35",
      "SCR\00035"s,
      "SCR\t35",
      "SCRSCR35",
      "SCR5",
      "SCR335",
      "scr35",
      "S\nCR35",
      "SCR3\n5",
      "Identive 2700",
      "uTrust2700",
      "IdentiveuTrust",
      "uTrust 270",
      "2700 uTrust",
      "uTrust\n2700",
      "Identive\r2700",
      "uTrust 2700\n",
      "\nuTrust 2700",
      "Identiv 2700",
      "identive 2700",
      "uTrustIdentive 27002700",
      "Identive SCR 2700 35",
      "Gemalto",
      "gemalto",
      "Gem alto",
      "xGemaltox",
      "\rGemalto\r",
      "Gemplus",
      "GemplusGemalto",
      "Gemplu",
      "CLOUD 4710 F Contactless Reader",
      "CLOUD 4710 F Contactless Reade",
      "CLOUD 4710 F\nContactless Reader",
      "Identive CLOUD 4710 F Contactless Reader 01 00",
      "CLOUD 4710 F Contactless Reader SCR35",
      "\xC3\xA9 Gemalto \xFF",
      "",
      "\n",
      "\r\n",
      std::string(300, 'x') + "SCR" + std::string(300, '.') + "35",
  };
  const std::span<const std::string_view> patterns = PreferredReaderPatterns();
  for (const std::string& name : names) {
    std::optional<std::size_t> expected;
    // Stops at the first pattern that matches, so a name that fits several gets the lowest index;
    // expected stays empty if none does.
    for (std::size_t i = 0; i < patterns.size() && !expected; ++i) {
      // Built from a pair of iterators, since a string_view need not end in a zero byte.
      if (std::regex_search(name, std::regex(patterns[i].begin(), patterns[i].end()))) {
        expected = i;
      }
    }
    // PrintToString shows line breaks and other control characters as escapes, which keeps a
    // failing name readable.
    EXPECT_EQ(MatchedReaderPattern(name), expected) << ::testing::PrintToString(name);
  }
}

// The highest priority wins and the earlier reader wins a tie. "Gemalto X" without a card has 999
// and "Gemplus Y" with one has 0x40000000 + 998, so the card decides. "Plain 1" and "Plain 2" both
// have 0, so the first is reported as NoCard although the second holds a card.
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
    // Compares state and name together, so both must come from the same record.
    EXPECT_EQ(extractCurrentState(c.readers), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kartozweb::cardmonitor
