// What a log line may show of a command APDU. Commands that carry a PIN or other
// reference data keep their header and Lc; the data itself is replaced by its length.
#pragma once

#include <string>
#include <string_view>

#include "textform/bytes.hpp"

namespace kartozweb::sdk {

// VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, DISABLE/ENABLE VERIFICATION
// REQUIREMENT: their data fields hold PINs, PUKs or new reference data.
bool CarriesReferenceData(const Bytes& command);

// Lower-case hex of `command`, or for a command that carries reference data its first five
// bytes followed by "<N bytes hidden>", e.g. "0020008108<8 bytes hidden>".
std::string LoggableApdu(const Bytes& command);

// The text of a command APDU that did not decode as base64url, for a log line. A server
// that uses the standard alphabet ("+/") still sends readable commands, PIN blocks
// included, so a text whose instruction byte reads as one that carries reference data
// keeps only its first six characters (CLA INS P1 P2, half of Lc), e.g.
// "ACAAgQ<14 characters hidden>". Any other text is shown as loggableServerText shows it
// (a command written in hex, say).
std::string LoggableBase64Apdu(std::string_view text);

// A text from the SAM server (a whole message, an error text, a close reason, a decoder's
// echo of what it could not read) as a log line may show it. The text is read the way a
// reader of the log would decode it: JSON string escapes undone ("\/" and "\u002f" are a
// "/"). Every run of base64 digits (either alphabet, padded or not, cut short or not), of
// hex digits, or of hex in groups separated by single blanks or colons ("00 20 00 81 08
// 31 ...", "00:20:...") that decodes to a command carrying reference data keeps only its
// header: six base64 or ten hex digits, then e.g. "<14 characters hidden>", the count being
// of the characters as written. Everything else stays as it is.
std::string LoggableServerText(std::string_view text);

// The bytes of a server message as lower-case hex, for the line that shows an unexpected
// message whole. A binary message that is itself such a command is shown as
// loggableApdu shows it; any other message is redacted as text first, so the hex never
// spells out a PIN in either form.
std::string LoggableServerMessageHex(std::string_view data, bool binary);

}  // namespace kartozweb::sdk
