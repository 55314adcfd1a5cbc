// Where the program keeps its files: a configuration directory and a data directory under
// the user's XDG bases (or HOME), created on demand.
//
// Called on the main thread during start-up only; reads the process environment.
#pragma once

#include <string>
#include <string_view>

#include "errors/expected.hpp"

namespace kartozweb::app {

// The name of the directory appended to every base.
inline constexpr std::string_view kServiceDirName = "kartozweb";

// Textual clean-up of a path: empty parts and "." dropped, ".." takes away the part before
// it (never above the root; kept at the front of a relative path), no trailing separator.
// An empty result is ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The base named by `env_name` (or HOME joined with `home_suffix` when that variable is
// unset or empty) joined with the service directory, which is created with its missing
// parents (mode 0700 before the umask). The error text names the failed step and path.
Expected<std::string, std::string> getDir(const char* env_name, std::string_view home_suffix);

Expected<std::string, std::string> getConfigDir();
Expected<std::string, std::string> getDataDir();

}  // namespace kartozweb::app
