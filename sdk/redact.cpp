#include "sdk/redact.hpp"

#include <algorithm>
#include <array>

#include "textform/forms.hpp"

namespace kartozweb::sdk {

bool carriesReferenceData(const Bytes& command) {
  static constexpr std::array<std::uint8_t, 8> kInstructions = {0x20, 0x21, 0x24, 0x25, 0x2C, 0x2D, 0x26, 0x28};
  return command.size() >= 2 &&
         std::find(kInstructions.begin(), kInstructions.end(), command[1]) != kInstructions.end();
}

std::string loggableApdu(const Bytes& command) {
  constexpr std::size_t kShown = 5;  // CLA INS P1 P2 Lc
  if (!carriesReferenceData(command) || command.size() <= kShown) return textform::Hex(command);
  Bytes head(command.begin(), command.begin() + kShown);
  return textform::Hex(head) + "<" + std::to_string(command.size() - kShown) + " bytes hidden>";
}

}  // namespace kartozweb::sdk
