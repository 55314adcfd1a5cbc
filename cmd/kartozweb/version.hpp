// The program's version and what it was built for and with, as the "Support" line tells.
#pragma once

#include <string_view>

#include "toolchain/compiler.hpp"

namespace kartozweb::app {

inline constexpr std::string_view kVersion = "1.4.0";

inline constexpr std::string_view kOs = "linux";

// Architecture names as the server side knows them.
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kArch = "s390x";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

inline constexpr std::string_view kCompiler = toolchain::kCompiler;

}  // namespace kartozweb::app
