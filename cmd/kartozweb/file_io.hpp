// Owning file descriptors and reading whole files, for the program's small JSON files.
#pragma once

#include <string>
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

// Everything from the current offset to the end of `fd`. The error names `path`.
Expected<std::string, std::string> ReadAll(int fd, const std::string& path);

}  // namespace kartozweb::app
