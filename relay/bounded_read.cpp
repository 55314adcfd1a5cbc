/*
 * Reads into a buffer one byte larger than the limit, so an oversized file shows itself by filling
 * the extra byte: with a limit of 100, 100 bytes pass and a 101st gives TooLarge.
 */
#include "relay/bounded_read.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kartozweb::relay {

Expected<std::string, ReadError> ReadBounded(int fd, std::size_t limit) {
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    // A signal interrupted the read before it got any data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ReadError{ReadFault::System, std::strerror(errno)});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return Fail(ReadError{ReadFault::TooLarge, {}});
  text.resize(got);
  return text;
}

}  // namespace kartozweb::relay
