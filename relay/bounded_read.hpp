// Reading the relay's own small files (configuration, secrets) whole, with a bound: the
// files are opened with files::OpenRegular, so a FIFO or a device at the path cannot hold
// start-up or a reload, and a file that grows while it is read cannot make the relay read
// without end.
#pragma once

#include <cstddef>
#include <string>

#include "errors/expected.hpp"

namespace kartozweb::relay {

enum class ReadFault { TooLarge, System };

struct ReadError {
  ReadFault fault;
  std::string what;  // System: the system's text
};

// Everything from `fd` to its end; TooLarge when there is more than `limit` bytes.
Expected<std::string, ReadError> ReadBounded(int fd, std::size_t limit);

}  // namespace kartozweb::relay
