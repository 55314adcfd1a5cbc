// Test aid: what a sanitizer build changes for the tests that measure the program.
#pragma once

namespace kartozweb::testing {

// AddressSanitizer's allocator keeps freed memory in quarantine and pads every block, so a
// process's resident size there says nothing about its own memory; LeakSanitizer checks
// such builds for leaks at exit instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

}  // namespace kartozweb::testing
