/*
 * Waits on one reader in a loop, handing each reported state back as the known one, until the
 * wanted card state shows, the deadline passes or a call fails.
 */
#include "tests/pcsc/card_state.hpp"

#include <algorithm>

#include "pcsc/context.hpp"

namespace kartozweb::pcsc::testing {

bool WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout) {
  Expected<Context> context = Context::Establish();
  if (!context) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // Unaware makes the first wait return at once with the reader's state, so a card already there,
  // or already gone, counts.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Leaving here also keeps a negative remainder from turning into a huge DWORD timeout.
    if (left.count() <= 0) return false;
    std::error_code ec = context->GetStatusChange({&state, 1}, static_cast<DWORD>(left.count()));
    if (ec) return false;
    {
      bool has_card = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
      // Present alone is not enough: the service connects only once it has the ATR.
      if (has_card == present && (!present || state.cbAtr > 0)) return true;
      state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
  }
}

}  // namespace kartozweb::pcsc::testing
