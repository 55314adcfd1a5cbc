#pragma once

#include <cstdint>
#include <vector>

namespace kartozweb {

// APDUs and other binary payloads.
using Bytes = std::vector<std::uint8_t>;

}  // namespace kartozweb
