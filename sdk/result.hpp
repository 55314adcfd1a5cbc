#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kartozweb::sdk {

// The server's verdict on a session it ended with a close notification.
struct Result {
  bool Success = false;                // close action 3 (success) or 4 (failure)
  std::int64_t Cause = 0;
  std::vector<std::string> CauseArgs;  // each argument's JSON text; may be empty
  bool RetryEnabled = false;
  std::optional<std::string> Result;   // JSON text exactly as the server sent it
};

}  // namespace kartozweb::sdk
