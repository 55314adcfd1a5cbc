/*
 * Opens a file without blocking, refuses what is not a regular file, and hands back an owned
 * descriptor in blocking mode.
 */
#include "files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors/category.hpp"

namespace kartozweb::files {

const std::error_category& ErrorCategory(Error) {
  static const errors::FixedCategory<Error, 1> category(
      "files", {{{Error::NotRegular, "not a regular file"}}});
  return category;
}

Expected<UniqueFd, std::error_code> OpenRegular(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return Fail(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return Fail(std::error_code(Error::NotRegular));
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is taken out; O_APPEND, for one, stays.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return Fail(std::error_code(errno, std::generic_category()));
  }
  return fd;
}

}  // namespace kartozweb::files
