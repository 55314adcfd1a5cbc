/*
 * Reads a descriptor to its end in blocks of up to 8192 bytes, retries interrupted reads, and
 * leaves the descriptor open for the caller.
 */
#include "cmd/kartozweb/file_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "cmd/kartozweb/sys_error.hpp"
#include "textform/concat.hpp"

namespace kartozweb::app {

Expected<std::string, std::string> ReadAll(int fd, const std::string& path, std::size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) return out;
    // Checked before the append, so out never grows past limit; exactly limit bytes still pass.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return Fail(textform::Concat("read ", path, ": more than ", limit, " bytes"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kartozweb::app
