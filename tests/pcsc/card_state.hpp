// Waiting, in a test, until the real service sees a card arrive in or leave a reader.
#pragma once

#include <chrono>
#include <string>

namespace kartozweb::pcsc::testing {

// True once `reader` reports a card (present) or no card (!present) within the timeout;
// uses a context of its own.
bool WaitForCard(const std::string& reader, bool present,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kartozweb::pcsc::testing
