// The program's version and what it was built for and with, as the "Support" line tells.
#pragma once

#include <string_view>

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

#define KARTOZWEB_STR2(x) #x
#define KARTOZWEB_STR(x) KARTOZWEB_STR2(x)
#if defined(__clang__)
inline constexpr std::string_view kCompiler = "clang " KARTOZWEB_STR(__clang_major__) "." KARTOZWEB_STR(
    __clang_minor__) "." KARTOZWEB_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
inline constexpr std::string_view kCompiler = "gcc " KARTOZWEB_STR(__GNUC__) "." KARTOZWEB_STR(
    __GNUC_MINOR__) "." KARTOZWEB_STR(__GNUC_PATCHLEVEL__);
#else
inline constexpr std::string_view kCompiler = "unknown";
#endif
#undef KARTOZWEB_STR
#undef KARTOZWEB_STR2

}  // namespace kartozweb::app
