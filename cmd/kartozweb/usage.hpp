// The two questions a person at a terminal may ask: which version, and how is it used. A
// browser always passes the whole launch URI, so no launch can ask them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kartozweb::app {

// For `kartozweb --version` or `kartozweb --help` (the only argument): the text to print.
// Nothing for any other command line.
std::optional<std::string> InformationRequested(const std::vector<std::string>& argv);

}  // namespace kartozweb::app
