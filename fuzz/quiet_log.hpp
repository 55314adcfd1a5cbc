// Decoders log what they refuse; a fuzzer that prints every refusal crawls.
#pragma once

#include "logging/logger.hpp"
#include "textform/utf8.hpp"

namespace kartozweb::fuzz {

class DiscardWriter final : public logging::Writer {
 public:
  void Write(std::string_view) override {}
};

inline void SilenceLog() {
  static bool done = [] {
    logging::ExchangeWriter(std::make_unique<DiscardWriter>());
    return true;
  }();
  (void)done;
}

// Writers replace bytes that are not UTF-8 with U+FFFD, so round trips keep the exact
// value only for valid text.
inline bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = textform::utf8::Decode(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// An oracle failure: abort so the fuzzer keeps the input.
#define KARTOZWEB_FUZZ_CHECK(cond) \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

}  // namespace kartozweb::fuzz
