/*
 * Builds a libseccomp filter that starts out allowing every call and collects rules that turn
 * chosen calls into errors. Create makes the context, the Refuse methods add rules to it, and Load
 * hands the result to the kernel, so rules have to be added before Load to count. The object owns
 * the context, and failures come back as error codes.
 */
#include "sandbox/seccomp_filter.hpp"

#include <seccomp.h>

#include <utility>

namespace kartozweb::sandbox {
namespace {

// libseccomp returns -errno.
std::error_code FromResult(int result) {
  return result == 0 ? std::error_code() : std::error_code(-result, std::generic_category());
}

}  // namespace

Expected<SeccompFilter, std::error_code> SeccompFilter::Create() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return Fail(std::error_code(ENOMEM, std::generic_category()));
  // Takes ownership at once, so that the early return below releases the context too.
  SeccompFilter filter(ctx);
  // TSYNC: the filter reaches threads that already run (a library's worker, say).
  if (auto ec = FromResult(seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1))) return Fail(ec);
  // Logging of refused calls needs API level 3 (Linux 4.14); without it they are refused all
  // the same.
  if (seccomp_api_get() >= 3) (void)seccomp_attr_set(ctx, SCMP_FLTATR_CTL_LOG, 1);
  return filter;
}

// Empties the source, whose destructor then releases nothing; otherwise one context would be
// released twice.
SeccompFilter::SeccompFilter(SeccompFilter&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), rules_(other.rules_) {}

SeccompFilter::~SeccompFilter() {
  if (ctx_ != nullptr) seccomp_release(ctx_);
}

std::error_code SeccompFilter::Refuse(const char* name, int error) {
  const int nr = seccomp_syscall_resolve_name(name);
  // An unresolved name counts as success and leaves rules_ as it was.
  if (nr == __NR_SCMP_ERROR) return {};
  if (auto ec =
          FromResult(seccomp_rule_add(ctx_, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), nr, 0)))
    return ec;
  ++rules_;
  return {};
}

std::error_code SeccompFilter::RefuseWhenBitsSet(const char* name, unsigned arg,
                                                 unsigned long long bits, int error) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return {};
  // Matches when (argument & bits) == bits: for bits 0x6, 0x7 is refused and 0x2 is not. With bits
  // 0 any value would match.
  const scmp_arg_cmp cmp{arg, SCMP_CMP_MASKED_EQ, bits, bits};
  return FromResult(
      seccomp_rule_add_array(ctx_, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), nr, 1, &cmp));
}

std::error_code SeccompFilter::RefuseWhenEqual32(const char* name, unsigned arg,
                                                 unsigned long long value, int error) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return {};
  // The mask drops the high half before comparing: 0x100000012 becomes 0x12 and matches value
  // 0x12.
  const scmp_arg_cmp cmp{arg, SCMP_CMP_MASKED_EQ, 0xffffffffULL, value};
  return FromResult(
      seccomp_rule_add_array(ctx_, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), nr, 1, &cmp));
}

// The kernel keeps its own copy, so the loaded filter outlives this object.
std::error_code SeccompFilter::Load() { return FromResult(seccomp_load(ctx_)); }

std::string SeccompUnavailableReason() {
  // Level 1 or more: the kernel has seccomp filters and libseccomp can use them.
  const unsigned level = seccomp_api_get();
  if (level == 0) return "the kernel offers no seccomp filters";
  return {};
}

}  // namespace kartozweb::sandbox
