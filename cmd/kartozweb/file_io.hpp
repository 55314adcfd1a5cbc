// Reading whole files, for the program's small JSON files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <system_error>

#include "errors/expected.hpp"

namespace kartozweb::app {

// The most the program reads of config.json or state.json: far more than either ever
// holds, and little enough that a file that keeps growing cannot fill the memory.
inline constexpr std::size_t kMaxFileSize = 1 << 20;

// Everything from the current offset to the end of `fd`, at most `limit` bytes: a longer
// file is an error. The error names `path`.
Expected<std::string, std::string> ReadAll(int fd, const std::string& path,
                                           std::size_t limit = kMaxFileSize);

}  // namespace kartozweb::app
