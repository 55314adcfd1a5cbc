/*
 * Hands the configuration's scheme and host tests to address::Read and keeps only its refusal,
 * dropping the parsed address.
 */
#include "cmd/kartozweb/address_check.hpp"

namespace kartozweb::app {

std::optional<AddressRefusal> CheckAddress(std::string_view address, const Config& cfg) {
  // The lambdas hold cfg by reference, which is enough because allowed is local to this call.
  address::Allowed allowed{
      [&cfg](std::string_view scheme) { return cfg.isAllowedScheme(scheme); },
      [&cfg](std::string_view host_and_port) { return cfg.isAllowedHostDomain(host_and_port); },
  };
  auto read = address::Read(address, allowed);
  if (!read) return std::move(read).error();
  return std::nullopt;
}

}  // namespace kartozweb::app
