// What a log line may show of a command APDU. Commands that carry a PIN or other
// reference data keep their header and Lc; the data itself is replaced by its length.
#pragma once

#include <string>
#include <string_view>

#include "textform/bytes.hpp"

namespace kartozweb::sdk {

// VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, DISABLE/ENABLE VERIFICATION
// REQUIREMENT: their data fields hold PINs, PUKs or new reference data.
bool carriesReferenceData(const Bytes& command);

// Lower-case hex of `command`, or for a command that carries reference data its first five
// bytes followed by "<N bytes hidden>", e.g. "0020008108<8 bytes hidden>".
std::string loggableApdu(const Bytes& command);

// The text of a command APDU that did not decode as base64url, for a log line. A server
// that uses the standard alphabet ("+/") still sends readable commands, PIN blocks
// included, so a text whose instruction byte reads as one that carries reference data
// keeps only its first six characters (CLA INS P1 P2, half of Lc), e.g.
// "ACAAgQ<14 characters hidden>".
std::string loggableBase64Apdu(std::string_view text);

}  // namespace kartozweb::sdk
