#include "cardmonitor/priority.hpp"

#include <array>
#include <regex>

namespace kartozweb::cardmonitor {
namespace {

// Readers known to work well with the cards served, best first. Searched anywhere in the
// name, case-sensitive.
const std::array<std::regex, 4>& readerPriorityPatterns() {
  static const std::array<std::regex, 4> patterns{
      std::regex("(.*SCR.*35.*)|(.*(Identive|uTrust).*2700.*)"),
      std::regex("(.*Gemalto.*)"),
      std::regex("(.*Gemplus.*)"),
      std::regex("(.*CLOUD 4710 F Contactless Reader.*)"),
  };
  return patterns;
}

}  // namespace

int calculatePriority(const ReaderRecord& record) {
  const auto& patterns = readerPriorityPatterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (std::regex_search(record.name, patterns[i])) {
      int priority = 1000 - static_cast<int>(i);
      if (record.event_state & kStatePresent) priority += 0x40000000;
      return priority;
    }
  }
  return 0;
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
