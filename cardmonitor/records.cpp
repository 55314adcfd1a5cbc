#include "cardmonitor/records.hpp"

#include <algorithm>

#include "pcsc/api.hpp"

namespace kartozweb::cardmonitor {

std::vector<ReaderRecord> InitialRecords() {
  std::vector<ReaderRecord> records(2);
  records[0].name = pcsc::kPnpNotification;
  records[1].name = kPlaceholderReader;
  records[1].event_state = kStateIgnore;
  return records;
}

void MergeReaders(std::vector<ReaderRecord>& records, const std::vector<std::string>& listed) {
  // A reader that went away while the task was not waiting (say, blocked on a send) is
  // not listed any more. Waiting on its name would fail at once, pass after pass, since
  // only a successful wait can mark it unknown for pruning.
  auto gone = [&](const ReaderRecord& r) {
    return r.name != kPlaceholderReader &&
           std::find(listed.begin(), listed.end(), r.name) == listed.end();
  };
  records.erase(std::remove_if(records.begin() + 1, records.end(), gone), records.end());
  for (const std::string& name : listed) {
    auto same = [&](const ReaderRecord& r) { return r.name == name; };
    if (std::none_of(records.begin() + 1, records.end(), same)) {
      records.push_back(ReaderRecord{.name = name});
    }
  }
}

void PruneRecords(std::vector<ReaderRecord>& records) {
  constexpr std::uint32_t kGone = kStateIgnore | kStateUnknown | kStateUnavailable;
  records.erase(std::remove_if(records.begin() + 1, records.end(),
                               [](const ReaderRecord& r) { return (r.event_state & kGone) != 0; }),
                records.end());
}

void AdoptEventStates(std::vector<ReaderRecord>& records) {
  for (ReaderRecord& r : records) r.current_state = r.event_state;
}

bool AnyUnreported(const std::vector<ReaderRecord>& records) {
  return std::any_of(records.begin() + 1, records.end(),
                     [](const ReaderRecord& r) { return !r.reported; });
}

}  // namespace kartozweb::cardmonitor
