// What the card monitor reports: the preferred reader's card state and name.
#pragma once

#include <string>
#include <string_view>

namespace kartozweb::cardmonitor {

enum class State {
  Initial = 0,             // nothing reported yet; never reported
  ReaderDisconnected = 1,  // no reader attached
  NoCard = 2,              // the preferred reader has no card
  Ready = 3,               // the preferred reader holds a card
};

// "Initial", "ReaderDisconnected", "NoCard", "Ready". Any other value is a programming
// error: logs "cardmonitor: impossible state" and ends the process.
std::string_view String(State state);

struct Event {
  State state = State::Initial;
  std::string reader_name;  // empty with ReaderDisconnected

  bool operator==(const Event&) const = default;
};

}  // namespace kartozweb::cardmonitor
