// What the running kernel's Landlock offers, and the parts of its interface this project
// uses. The C library has no wrappers and Debian 12's kernel headers stop at ABI 2, so the
// interface is spelt out here from the kernel's stable user-space ABI.
#pragma once

#include <cstdint>

namespace kartozweb::sandbox::landlock {

// Filesystem rights, with the ABI that introduced each.
inline constexpr std::uint64_t kExecute = 1ULL << 0;        // 1
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;      // 1
inline constexpr std::uint64_t kReadFile = 1ULL << 2;       // 1
inline constexpr std::uint64_t kReadDir = 1ULL << 3;        // 1
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;     // 1
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;        // 1
inline constexpr std::uint64_t kAbi1Fs = (1ULL << 13) - 1;  // bits 0-12: execute .. make_sym
inline constexpr std::uint64_t kRefer = 1ULL << 13;         // 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14;      // 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;      // 5

// Network rights (ABI 4), per TCP port.
inline constexpr std::uint64_t kBindTcp = 1ULL << 0;
inline constexpr std::uint64_t kConnectTcp = 1ULL << 1;

// Scopes (ABI 6): what may not reach outside the domain.
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// landlock_restrict_self: the domain for every thread of the process at once (ABI 8).
inline constexpr std::uint32_t kRestrictSelfTsync = 1U << 3;

inline constexpr std::uint32_t kRulePathBeneath = 1;

// The newest ABI whose features this project knows; a newer kernel is used at this level.
inline constexpr int kNewestKnownAbi = 8;

// The kernel's Landlock ABI version: 0 when the kernel has none or it is turned off, the
// negative errno when asking failed otherwise.
int KernelAbi();

// What this project uses at `abi` (capped at kNewestKnownAbi).
std::uint64_t HandledFs(int abi);
bool HasNetRules(int abi);    // 4
bool HasScopes(int abi);      // 6
bool HasThreadSync(int abi);  // 8

}  // namespace kartozweb::sandbox::landlock
