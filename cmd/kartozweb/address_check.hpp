// The checks an address must pass before the program connects to it: the page-channel
// address from the launch URI and every SAM server endpoint the page names. Both go through
// this one function, so a page cannot steer the card's traffic anywhere the launch could
// not go. The rules themselves live in address/ (the relay applies the same ones); this
// binds them to the program's configuration.
#pragma once

#include <optional>
#include <string_view>

#include "address/check.hpp"
#include "cmd/kartozweb/config.hpp"

namespace kartozweb::app {

using AddressRule = address::Rule;
using AddressRefusal = address::Refusal;

// Nothing when `address` passes every rule under `cfg`: scheme in AllowedSchemes, host
// equal to or below an entry of AllowedHostDomains.
std::optional<AddressRefusal> CheckAddress(std::string_view address, const Config& cfg);

}  // namespace kartozweb::app
