#include "cardmonitor/records.hpp"

#include <algorithm>

#include "pcsc/api.hpp"

namespace kartozweb::cardmonitor {

std::vector<readerRecord> initialRecords() {
  std::vector<readerRecord> records(2);
  records[0].Name = pcsc::kPnpNotification;
  records[1].Name = kPlaceholderReader;
  records[1].EventState = kStateIgnore;
  return records;
}

void mergeReaders(std::vector<readerRecord>& records, const std::vector<std::string>& listed) {
  // A reader that went away while the task was not waiting (say, blocked on a send) is
  // not listed any more. Waiting on its name would fail at once, pass after pass, since
  // only a successful wait can mark it unknown for pruning.
  auto gone = [&](const readerRecord& r) {
    return r.Name != kPlaceholderReader &&
           std::find(listed.begin(), listed.end(), r.Name) == listed.end();
  };
  records.erase(std::remove_if(records.begin() + 1, records.end(), gone), records.end());
  for (const std::string& name : listed) {
    auto same = [&](const readerRecord& r) { return r.Name == name; };
    if (std::none_of(records.begin() + 1, records.end(), same)) {
      records.push_back(readerRecord{.Name = name});
    }
  }
}

void pruneRecords(std::vector<readerRecord>& records) {
  constexpr std::uint32_t kGone = kStateIgnore | kStateUnknown | kStateUnavailable;
  records.erase(std::remove_if(records.begin() + 1, records.end(),
                               [](const readerRecord& r) { return (r.EventState & kGone) != 0; }),
                records.end());
}

void adoptEventStates(std::vector<readerRecord>& records) {
  for (readerRecord& r : records) r.CurrentState = r.EventState;
}

bool anyUnreported(const std::vector<readerRecord>& records) {
  return std::any_of(records.begin() + 1, records.end(),
                     [](const readerRecord& r) { return !r.Reported; });
}

}  // namespace kartozweb::cardmonitor
