// One Landlock ruleset under construction: the kernel object behind a file descriptor,
// filled with rules and then laid on the calling thread (or, where the kernel can, on every
// thread of the process). Closing the descriptor drops a ruleset that was never applied.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "errors/expected.hpp"
#include "files/unique_fd.hpp"

namespace kartozweb::sandbox {

class LandlockRuleset {
 public:
  struct Handled {
    std::uint64_t fs = 0;      // filesystem rights refused unless a rule grants them
    std::uint64_t net = 0;     // TCP rights refused unless a rule grants them (ABI 4)
    std::uint64_t scoped = 0;  // scopes (ABI 6)
  };

  // The error is the kernel's: EINVAL for a right it does not know, E2BIG for fields newer
  // than it, ENOSYS/EOPNOTSUPP when it has no Landlock.
  static Expected<LandlockRuleset, std::error_code> Create(const Handled& handled);

  // Grants `access` (restricted to the handled rights, and to what a file can carry when
  // `path` is not a directory) beneath `path`, which is followed if it is a symbolic link.
  // ENOENT when nothing is there: the caller decides whether that matters.
  std::error_code AllowBeneath(const std::string& path, std::uint64_t access);

  // Lays the ruleset on the calling thread and its future threads; with `all_threads`
  // (ABI 8) on every thread the process has. The caller must have set no-new-privileges.
  std::error_code RestrictSelf(bool all_threads);

  std::uint64_t handled_fs() const { return handled_.fs; }

 private:
  LandlockRuleset(files::UniqueFd fd, const Handled& handled)
      : fd_(std::move(fd)), handled_(handled) {}

  files::UniqueFd fd_;
  Handled handled_;
};

}  // namespace kartozweb::sandbox
