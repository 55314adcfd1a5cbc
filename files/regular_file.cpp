/*
 * Opens a path as a descriptor checked to be a regular file, and reads a descriptor into a string
 * under a size cap. Failed system calls return errno; the two refusals decided here use the
 * "files" category.
 */
#include "files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors/category.hpp"

namespace kartozweb::files {

const std::error_category& ErrorCategory(Error) {
  static const errors::FixedCategory<Error, 2> category(
      "files", {{{Error::NotRegular, "not a regular file"},
                 {Error::TooLarge, "larger than the program reads"}}});
  return category;
}

Expected<UniqueFd, std::error_code> OpenRegular(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return Fail(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return Fail(std::error_code(Error::NotRegular));
  // F_SETFL replaces the whole set of status flags, so the current ones are read first; otherwise
  // a caller's O_APPEND would be lost.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return Fail(std::error_code(errno, std::generic_category()));
  }
  return fd;
}

Expected<std::string, std::error_code> ReadAll(int fd, std::size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::error_code(errno, std::generic_category()));
    if (n == 0) return out;
    // Tested before appending, so out never exceeds limit. With limit 10, a 10-byte file passes
    // and an 11-byte one fails.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return Fail(std::error_code(Error::TooLarge));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kartozweb::files
