// A seccomp filter built with libseccomp: everything allowed but the calls named, which
// fail with an error number (never a kill, so a library that tries one sees a failure it
// can report). Loaded for every thread of the process at once.
#pragma once

#include <string>
#include <system_error>

#include "errors/expected.hpp"

namespace kartozweb::sandbox {

class SeccompFilter {
 public:
  // A filter for the native architecture that allows every call.
  static Expected<SeccompFilter, std::error_code> Create();
  SeccompFilter(SeccompFilter&& other) noexcept;
  SeccompFilter& operator=(SeccompFilter&&) = delete;
  SeccompFilter(const SeccompFilter&) = delete;
  SeccompFilter& operator=(const SeccompFilter&) = delete;
  ~SeccompFilter();

  // `name` (libseccomp's name for the call) fails with `error`. A call this architecture
  // does not have is skipped: there is nothing to refuse.
  std::error_code Refuse(const char* name, int error);
  // `name` fails with `error` when argument `arg` has every bit of `bits` set.
  std::error_code RefuseWhenBitsSet(const char* name, unsigned arg, unsigned long long bits,
                                    int error);
  // `name` fails with `error` when the low 32 bits of argument `arg` equal `value`: the
  // kernel reads an ioctl request that way, so high bits set by a caller change nothing.
  std::error_code RefuseWhenEqual32(const char* name, unsigned arg, unsigned long long value,
                                    int error);

  // Loads the filter into the kernel for all threads (they get no-new-privileges too);
  // refused calls are written to the kernel's audit log where the kernel supports that.
  std::error_code Load();

  // The calls refused outright (not counting those refused for some arguments).
  int rules() const { return rules_; }

 private:
  explicit SeccompFilter(void* ctx) : ctx_(ctx) {}
  void* ctx_ = nullptr;  // scmp_filter_ctx
  int rules_ = 0;
};

// Empty when the kernel and libseccomp can filter calls; otherwise why not.
std::string SeccompUnavailableReason();

}  // namespace kartozweb::sandbox
