#include "cardmonitor/priority.hpp"

#include <array>

namespace kartozweb::cardmonitor {
namespace {

// Readers known to work well with the cards served, best first, as users are shown them:
// regular expressions searched anywhere in the name, case-sensitive.
constexpr std::array<std::string_view, 4> kReaderPatterns{
    "(.*SCR.*35.*)|(.*(Identive|uTrust).*2700.*)",
    "(.*Gemalto.*)",
    "(.*Gemplus.*)",
    "(.*CLOUD 4710 F Contactless Reader.*)",
};

// The same patterns, in the same order, matched as what they are: words that follow one
// another on one line of the name ('.' takes any character but a line end). A regular
// expression engine would cost every start its code and its locale's, for four searches.
using Words = std::array<std::string_view, 2>;  // any one of them; an empty word is none
struct Alternative {
  std::array<Words, 2> steps;  // in this order, each after the end of the one before
};
struct Pattern {
  std::array<Alternative, 2> alternatives;  // an alternative without a first word is none
};

constexpr std::array<Pattern, kReaderPatterns.size()> kMatchers{
    Pattern{{Alternative{{Words{"SCR"}, Words{"35"}}},
             Alternative{{Words{"Identive", "uTrust"}, Words{"2700"}}}}},
    Pattern{{Alternative{{Words{"Gemalto"}}}}},
    Pattern{{Alternative{{Words{"Gemplus"}}}}},
    Pattern{{Alternative{{Words{"CLOUD 4710 F Contactless Reader"}}}}},
};

// Where the earliest-ending of `words` found in `line` at or after `from` ends.
std::optional<std::size_t> EarliestEnd(std::string_view line, std::size_t from,
                                       const Words& words) {
  std::optional<std::size_t> best;
  for (std::string_view word : words) {
    if (word.empty()) continue;
    const std::size_t at = line.find(word, from);
    if (at != std::string_view::npos && (!best || at + word.size() < *best))
      best = at + word.size();
  }
  return best;
}

// Ending each step as early as possible leaves the most of the line to the next.
bool MatchesLine(std::string_view line, const Alternative& alternative) {
  std::size_t from = 0;
  for (const Words& step : alternative.steps) {
    if (step[0].empty()) break;
    const std::optional<std::size_t> end = EarliestEnd(line, from, step);
    if (!end) return false;
    from = *end;
  }
  return true;
}

bool Matches(std::string_view name, const Pattern& pattern) {
  while (true) {
    const std::size_t line_end = name.find_first_of("\n\r");
    const std::string_view line = name.substr(0, line_end);
    for (const Alternative& alternative : pattern.alternatives) {
      if (!alternative.steps[0][0].empty() && MatchesLine(line, alternative)) return true;
    }
    if (line_end == std::string_view::npos) return false;
    name.remove_prefix(line_end + 1);
  }
}

}  // namespace

std::span<const std::string_view> PreferredReaderPatterns() { return kReaderPatterns; }

std::optional<std::size_t> MatchedReaderPattern(std::string_view reader_name) {
  for (std::size_t i = 0; i < kMatchers.size(); ++i) {
    if (Matches(reader_name, kMatchers[i])) return i;
  }
  return std::nullopt;
}

int calculatePriority(const ReaderRecord& record) {
  const std::optional<std::size_t> matched = MatchedReaderPattern(record.name);
  if (!matched) return 0;
  int priority = 1000 - static_cast<int>(*matched);
  // The card bit outweighs any pattern order: pattern 3 with a card gives 997 + 0x40000000, far
  // above pattern 0 without one at 1000. An unmatched reader has already returned 0, so its card
  // does not count.
  if (record.event_state & kStatePresent) priority += 0x40000000;
  return priority;
}

Event extractCurrentState(std::span<const ReaderRecord> readers) {
  const ReaderRecord* best = nullptr;
  // Starts below 0 so that a reader matching no pattern can still be chosen when nothing better is
  // attached.
  int best_priority = -1;
  for (const ReaderRecord& r : readers) {
    int priority = calculatePriority(r);
    if (priority > best_priority) {
      best = &r;
      best_priority = priority;
    }
  }
  if (best == nullptr) return Event{State::ReaderDisconnected, ""};
  return Event{(best->event_state & kStatePresent) ? State::Ready : State::NoCard, best->name};
}

}  // namespace kartozweb::cardmonitor
