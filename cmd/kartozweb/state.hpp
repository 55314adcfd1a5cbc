// The installation identifier, kept in state.json in the data directory so that it stays
// the same from run to run.
//
// Runs on the main thread during start-up.
#pragma once

#include <string>
#include <string_view>

#include "errors/expected.hpp"

namespace kartozweb::app {

// The record kept in state.json (key "UniqueID").
struct StateRecord {
  std::string unique_id;
};

// Decodes the first JSON value of `text`. An object without the key (or with null or an
// empty text under it) decodes to an empty identifier; anything undecodable is an error.
Expected<StateRecord, std::string> DecodeState(std::string_view text);

// What the program writes: the compact object and one line end.
std::string EncodeState(const StateRecord& s);

// The identifier from state.json; a file that cannot be decoded is rewritten with a new
// one. Empty when the file cannot be opened or created.
std::string readState();

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string generateUniqueID();

}  // namespace kartozweb::app
