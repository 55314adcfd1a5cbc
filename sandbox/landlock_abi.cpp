/*
 * Asks the kernel for its Landlock ABI number and turns such a number into the rights and features
 * usable at that level.
 */
#include "sandbox/landlock_abi.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kartozweb::sandbox::landlock {
namespace {

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;

}  // namespace

int KernelAbi() {
  // With this flag the call returns a version number instead of a descriptor.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi >= 0) return static_cast<int>(abi);
  // ENOSYS: built without Landlock; EOPNOTSUPP: built with it, but not enabled at boot.
  if (errno == ENOSYS || errno == EOPNOTSUPP) return 0;
  return -errno;
}

// ABI 4 yields bits 0 to 14, and ABI 5 adds bit 15.
std::uint64_t HandledFs(int abi) {
  if (abi < 1) return 0;
  std::uint64_t fs = kAbi1Fs;
  if (abi >= 2) fs |= kRefer;
  if (abi >= 3) fs |= kTruncate;
  if (abi >= 5) fs |= kIoctlDev;
  return fs;
}

bool HasNetRules(int abi) { return abi >= 4; }
bool HasScopes(int abi) { return abi >= 6; }
bool HasThreadSync(int abi) { return abi >= 8; }

}  // namespace kartozweb::sandbox::landlock
