// Choosing the preferred reader. Internal to the card monitor (the diagnostics
// tool shows the patterns too); stateless, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "cardmonitor/records.hpp"
#include "cardmonitor/state.hpp"

namespace kartozweb::cardmonitor {

// The reader-name patterns (ECMAScript regular expressions, searched anywhere in the name,
// case-sensitive), best first, as written: for showing users which one a reader matched.
std::span<const std::string_view> PreferredReaderPatterns();

// The index in PreferredReaderPatterns() of the first pattern `reader_name` matches.
std::optional<std::size_t> MatchedReaderPattern(std::string_view reader_name);

// 1000 minus the index of the first reader-name pattern the name matches (1000 down to
// 997), plus bit 30 when a card is present; 0 when no pattern matches, card or not.
int calculatePriority(const ReaderRecord& record);

// The reader with the strictly highest priority, the earliest among equals, and its state;
// ReaderDisconnected with an empty name when there is no record. `readers` leaves out the
// pseudo reader.
Event extractCurrentState(std::span<const ReaderRecord> readers);

}  // namespace kartozweb::cardmonitor
