// The background task's view of the readers: one record per watched reader, the pseudo
// reader first, and the steps of one pass that only rearrange records.
//
// Internal to the card monitor; used by its task thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kartozweb::cardmonitor {

// The placeholder watched before the first wait. No reader has this name, so the first
// wait returns at once and a first report follows right after Start.
inline constexpr std::string_view kPlaceholderReader = "$DUMMY$";

// State flags of the service that the monitor looks at.
inline constexpr std::uint32_t kStateIgnore = 0x0001;
inline constexpr std::uint32_t kStateUnknown = 0x0004;
inline constexpr std::uint32_t kStateUnavailable = 0x0008;
inline constexpr std::uint32_t kStatePresent = 0x0020;

struct ReaderRecord {
  std::string name;
  std::uint32_t current_state = 0;     // what the task last saw, the wait's starting point
  std::uint32_t event_state = 0;       // as the last successful wait reported it
  std::array<std::uint8_t, 33> atr{};  // carried along for the service, never read
  std::uint32_t atr_length = 0;
  bool reported = false;  // a successful wait has filled event_state
};

// The pseudo reader, then the placeholder (ignore event state, pruned after the first wait).
std::vector<ReaderRecord> InitialRecords();

// Appends a record for each listed name not yet watched, in listing order, and drops the
// records of readers that are no longer listed. The pseudo reader and the placeholder stay.
void MergeReaders(std::vector<ReaderRecord>& records, const std::vector<std::string>& listed);

// Drops every record after the first whose event state says ignore, unknown or unavailable.
void PruneRecords(std::vector<ReaderRecord>& records);

// Every record takes its event state, all 32 bits, as its new current state.
void AdoptEventStates(std::vector<ReaderRecord>& records);

// Whether some reader record has not yet been through a successful wait.
bool AnyUnreported(const std::vector<ReaderRecord>& records);

}  // namespace kartozweb::cardmonitor
