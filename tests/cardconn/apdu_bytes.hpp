// Building APDUs in the card connection's tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textform/bytes.hpp"

namespace kartozweb::cardconn::testing {

// n bytes counting up from `first`: data whose every byte is told apart from its neighbours.
inline Bytes Filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

inline Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace kartozweb::cardconn::testing
