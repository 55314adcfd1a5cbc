// Owning file descriptors and reading whole files, for the program's small JSON files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

#include "errors/expected.hpp"

namespace kartozweb::app {

// A move-only owner of one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The most the program reads of config.json or state.json: far more than either ever
// holds, and little enough that a file that keeps growing cannot fill the memory.
inline constexpr std::size_t kMaxFileSize = 1 << 20;

// files::OpenRegular with the descriptor owned: a regular file, opened without waiting.
Expected<UniqueFd, std::error_code> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

// Everything from the current offset to the end of `fd`, at most `limit` bytes: a longer
// file is an error. The error names `path`.
Expected<std::string, std::string> ReadAll(int fd, const std::string& path, std::size_t limit = kMaxFileSize);

}  // namespace kartozweb::app
