// The compiler this build was made with, as the banner, the doctor and the SAM server's
// device record name it.
#pragma once

#include <string_view>

namespace kartozweb::toolchain {

#define KARTOZWEB_STR2(x) #x
#define KARTOZWEB_STR(x) KARTOZWEB_STR2(x)
#if defined(__clang__)
#define KARTOZWEB_COMPILER_NAME "clang"
#define KARTOZWEB_COMPILER_VERSION \
  KARTOZWEB_STR(__clang_major__)   \
  "." KARTOZWEB_STR(__clang_minor__) "." KARTOZWEB_STR(__clang_patchlevel__)
#elif defined(__GNUC__)
#define KARTOZWEB_COMPILER_NAME "gcc"
#define KARTOZWEB_COMPILER_VERSION \
  KARTOZWEB_STR(__GNUC__) "." KARTOZWEB_STR(__GNUC_MINOR__) "." KARTOZWEB_STR(__GNUC_PATCHLEVEL__)
#else
#define KARTOZWEB_COMPILER_NAME "unknown"
#define KARTOZWEB_COMPILER_VERSION "unknown"
#endif

inline constexpr std::string_view kCompilerName = KARTOZWEB_COMPILER_NAME;        // "gcc"
inline constexpr std::string_view kCompilerVersion = KARTOZWEB_COMPILER_VERSION;  // "12.2.0"
// Both in one: "gcc 12.2.0".
inline constexpr std::string_view kCompiler =
    KARTOZWEB_COMPILER_NAME " " KARTOZWEB_COMPILER_VERSION;

#undef KARTOZWEB_COMPILER_VERSION
#undef KARTOZWEB_COMPILER_NAME
#undef KARTOZWEB_STR
#undef KARTOZWEB_STR2

}  // namespace kartozweb::toolchain
