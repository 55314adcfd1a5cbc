#include "files/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kartozweb::files {
namespace {

class FilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "files"; }
  std::string message(int value) const override {
    return static_cast<Error>(value) == Error::NotRegular ? "not a regular file" : "unknown error";
  }
};

}  // namespace

const std::error_category& Category() {
  static const FilesCategory category;
  return category;
}

std::error_code make_error_code(Error e) { return {static_cast<int>(e), Category()}; }

Expected<int, std::error_code> OpenRegular(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return Fail(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(std::error_code(err, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(make_error_code(Error::NotRegular));
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(std::error_code(err, std::generic_category()));
  }
  return fd;
}

}  // namespace kartozweb::files
