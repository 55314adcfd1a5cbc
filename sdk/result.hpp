#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kartozweb::sdk {

// The server's verdict on a session it ended with a close notification.
struct Result {
  bool success = false;  // close action 3 (success) or 4 (failure)
  std::int64_t cause = 0;
  std::vector<std::string> cause_args;  // each argument's JSON text; may be empty
  bool retry_enabled = false;
  std::optional<std::string> result;  // JSON text exactly as the server sent it
};

}  // namespace kartozweb::sdk
