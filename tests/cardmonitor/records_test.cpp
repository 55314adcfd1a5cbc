/*
 * Checks the upkeep of the reader records that carry names and states from one status wait to the
 * next. The functions change one vector in place, and its order matters: the pseudo reader stays
 * at index 0, and readers keep the order in which they were first seen. Merging brings in a new
 * listing, pruning drops records by their event state, and adopting makes that state the starting
 * point of the next wait.
 */
#include "cardmonitor/records.hpp"

#include <gtest/gtest.h>

namespace kartozweb::cardmonitor {
namespace {

std::vector<std::string> Names(const std::vector<ReaderRecord>& records) {
  std::vector<std::string> names;
  for (const ReaderRecord& r : records) names.push_back(r.name);
  return names;
}

TEST(CardMonitorRecords, StartWithThePseudoReaderAndThePlaceholder) {
  std::vector<ReaderRecord> records = InitialRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "\\\\?PnP?\\Notification");
  // Two backslashes, "?PnP?", one backslash and twelve letters; a wrongly escaped literal would
  // differ in length.
  EXPECT_EQ(records[0].name.size(), 20u);
  EXPECT_EQ(records[0].current_state, 0u);
  EXPECT_EQ(records[0].event_state, 0u);
  EXPECT_EQ(records[1].name, "$DUMMY$");
  EXPECT_EQ(records[1].current_state, 0u);
  EXPECT_EQ(records[1].event_state, kStateIgnore);
}

TEST(CardMonitorRecords, MergingKeepsFirstSeenOrderAndDropsReadersNoLongerListed) {
  std::vector<ReaderRecord> records = InitialRecords();
  MergeReaders(records, {"B", "A"});
  EXPECT_EQ(Names(records), (std::vector<std::string>{records[0].name, "$DUMMY$", "B", "A"}));
  // Marks B, so that a kept record can be told from a fresh one.
  records[2].current_state = 0x20;
  MergeReaders(records, {"C", "A", "B"});
  EXPECT_EQ(Names(records), (std::vector<std::string>{records[0].name, "$DUMMY$", "B", "A", "C"}));
  EXPECT_EQ(records[2].current_state, 0x20u);  // kept, not re-created
  EXPECT_EQ(records[4].current_state, 0u);
  EXPECT_EQ(records[4].event_state, 0u);
  MergeReaders(records, {"C"});
  EXPECT_EQ(Names(records), (std::vector<std::string>{records[0].name, "$DUMMY$", "C"}));
  MergeReaders(records, {});
  EXPECT_EQ(Names(records), (std::vector<std::string>{records[0].name, "$DUMMY$"}));
}

TEST(CardMonitorRecords, PruningDropsIgnoredUnknownAndUnavailableReaders) {
  std::vector<ReaderRecord> records(7);
  // Records 0 and 3 have the same state, yet only 3 is dropped.
  const std::uint32_t states[] = {0x0008, 0x0001, 0x0004, 0x0008, 0x0022, 0x0010, 0x1002};
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].name = std::to_string(i);
    records[i].event_state = states[i];
  }
  PruneRecords(records);
  // The pseudo reader stays whatever its state.
  EXPECT_EQ(Names(records), (std::vector<std::string>{"0", "4", "5", "6"}));
}

TEST(CardMonitorRecords, EveryRecordAdoptsItsWholeEventState) {
  std::vector<ReaderRecord> records(2);
  records[0].event_state = 0x00050000;
  // The upper bits must survive the copy, and so must the low flags in the next value.
  records[1].event_state = 0xABCD0122;
  AdoptEventStates(records);
  EXPECT_EQ(records[0].current_state, 0x00050000u);
  EXPECT_EQ(records[1].current_state, 0xABCD0122u);
}

}  // namespace
}  // namespace kartozweb::cardmonitor
