// Opening the program's own files (configuration, state, log) so that whatever sits at the
// path cannot hold the program: a FIFO would block the open or the first read until some
// other process shows up, and a device such as /dev/zero never ends. Only regular files are
// used; anything else is refused as a file that cannot be opened.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>

#include "errors/enum_code.hpp"
#include "errors/expected.hpp"
#include "files/unique_fd.hpp"

namespace kartozweb::files {

enum class Error { NotRegular = 1, TooLarge };

const std::error_category& ErrorCategory(Error);
using errors::make_error_code;

// Opens `path` with `flags` plus O_CLOEXEC and O_NONBLOCK, checks with fstat on the opened
// descriptor (never a stat of the path before, which a swap could outrun) that it is a
// regular file, and clears O_NONBLOCK again. The error is the system's (generic category),
// or Error::NotRegular.
Expected<UniqueFd, std::error_code> OpenRegular(const std::string& path, int flags,
                                                mode_t mode = 0);

// Everything from `fd`'s current offset to its end, at most `limit` bytes, so that a file
// that keeps growing cannot fill the memory. The error is the system's (generic category),
// or Error::TooLarge when there is more.
Expected<std::string, std::error_code> ReadAll(int fd, std::size_t limit);

}  // namespace kartozweb::files

template <>
struct std::is_error_code_enum<kartozweb::files::Error> : std::true_type {};
