// What a log line may show of a command APDU. Commands that carry a PIN or other
// reference data keep their header and Lc; the data itself is replaced by its length.
#pragma once

#include <string>

#include "textform/bytes.hpp"

namespace kartozweb::sdk {

// VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, DISABLE/ENABLE VERIFICATION
// REQUIREMENT: their data fields hold PINs, PUKs or new reference data.
bool carriesReferenceData(const Bytes& command);

// Lower-case hex of `command`, or for a command that carries reference data its first five
// bytes followed by "<N bytes hidden>", e.g. "0020008108<8 bytes hidden>".
std::string loggableApdu(const Bytes& command);

}  // namespace kartozweb::sdk
