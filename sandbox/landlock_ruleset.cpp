#include "sandbox/landlock_ruleset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/landlock_abi.hpp"

namespace kartozweb::sandbox {
namespace {

// The kernel's structures, field for field; the kernel reads as much of the ruleset
// attribute as the size passed says, so older kernels get the prefix they know.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

// Rights that make sense on a file that is no directory; the kernel refuses the others.
constexpr std::uint64_t kFileRights = landlock::kExecute | landlock::kWriteFile |
                                      landlock::kReadFile | landlock::kTruncate |
                                      landlock::kIoctlDev;

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

Expected<LandlockRuleset, std::error_code> LandlockRuleset::Create(const Handled& handled) {
  const RulesetAttr attr{handled.fs, handled.net, handled.scoped};
  // Only as much of the structure as the features asked for: a kernel before ABI 4 refuses
  // a larger size even when the extra fields are zero.
  std::size_t size = sizeof attr.handled_access_fs;
  if (handled.net != 0) size += sizeof attr.handled_access_net;
  if (handled.scoped != 0) size = sizeof attr;
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0U);
  if (fd < 0) return Fail(LastError());
  return LandlockRuleset(files::UniqueFd(static_cast<int>(fd)), handled);
}

std::error_code LandlockRuleset::AllowBeneath(const std::string& path, std::uint64_t access) {
  files::UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!target) return LastError();
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return LastError();
  access &= handled_.fs;
  if (!S_ISDIR(st.st_mode)) access &= kFileRights;
  if (access == 0) return {};
  const PathBeneathAttr rule{access, target.get()};
  if (::syscall(SYS_landlock_add_rule, fd_.get(), landlock::kRulePathBeneath, &rule, 0U) != 0)
    return LastError();
  return {};
}

std::error_code LandlockRuleset::RestrictSelf(bool all_threads) {
  const std::uint32_t flags = all_threads ? landlock::kRestrictSelfTsync : 0U;
  if (::syscall(SYS_landlock_restrict_self, fd_.get(), flags) != 0) return LastError();
  return {};
}

}  // namespace kartozweb::sandbox
