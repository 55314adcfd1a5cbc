#include "cardmonitor/priority.hpp"

#include <array>
#include <regex>

namespace kartozweb::cardmonitor {
namespace {

// Readers known to work well with the cards served, best first. Searched anywhere in the
// name, case-sensitive.
constexpr std::array<std::string_view, 4> kReaderPatterns{
    "(.*SCR.*35.*)|(.*(Identive|uTrust).*2700.*)",
    "(.*Gemalto.*)",
    "(.*Gemplus.*)",
    "(.*CLOUD 4710 F Contactless Reader.*)",
};

const std::array<std::regex, kReaderPatterns.size()>& ReaderPriorityPatterns() {
  static const std::array<std::regex, kReaderPatterns.size()> patterns = [] {
    std::array<std::regex, kReaderPatterns.size()> compiled;
    for (std::size_t i = 0; i < kReaderPatterns.size(); ++i) {
      compiled[i] = std::regex(kReaderPatterns[i].begin(), kReaderPatterns[i].end());
    }
    return compiled;
  }();
  return patterns;
}

}  // namespace

std::span<const std::string_view> PreferredReaderPatterns() { return kReaderPatterns; }

std::optional<std::size_t> MatchedReaderPattern(std::string_view reader_name) {
  const auto& patterns = ReaderPriorityPatterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (std::regex_search(reader_name.begin(), reader_name.end(), patterns[i])) return i;
  }
  return std::nullopt;
}

int calculatePriority(const ReaderRecord& record) {
  const std::optional<std::size_t> matched = MatchedReaderPattern(record.name);
  if (!matched) return 0;
  int priority = 1000 - static_cast<int>(*matched);
  if (record.event_state & kStatePresent) priority += 0x40000000;
  return priority;
}

Event extractCurrentState(std::span<const ReaderRecord> readers) {
  const ReaderRecord* best = nullptr;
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
