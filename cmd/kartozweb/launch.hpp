// The launch checks: from the command line to the page-channel address, or the reason the
// launch is refused. Pure, so that every case can be checked without starting a process.
// The address itself passes checkAddress (address_check.hpp), as every SAM endpoint does.
#pragma once

#include <string>
#include <vector>

#include "cmd/kartozweb/config.hpp"
#include "errors/expected.hpp"

namespace kartozweb::app {

// `argv` is the whole argument vector, program name first; arguments after the launch URI
// are ignored. The error is the line the program ends with.
Expected<std::string, std::string> CheckLaunch(const std::vector<std::string>& argv,
                                               const Config& cfg);

}  // namespace kartozweb::app
