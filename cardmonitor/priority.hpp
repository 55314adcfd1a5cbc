// Choosing the preferred reader. Internal to the card monitor; stateless, any thread.
#pragma once

#include <span>

#include "cardmonitor/records.hpp"
#include "cardmonitor/state.hpp"

namespace kartozweb::cardmonitor {

// 1000 minus the index of the first reader-name pattern the name matches (1000 down to
// 997), plus bit 30 when a card is present; 0 when no pattern matches, card or not.
int calculatePriority(const ReaderRecord& record);

// The reader with the strictly highest priority, the earliest among equals, and its state;
// ReaderDisconnected with an empty name when there is no record. `readers` leaves out the
// pseudo reader.
Event extractCurrentState(std::span<const ReaderRecord> readers);

}  // namespace kartozweb::cardmonitor
