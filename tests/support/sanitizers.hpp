// Test aid: what a sanitizer build changes for the tests that measure the program.
#pragma once

namespace kartozweb::testing {

// AddressSanitizer's allocator keeps freed memory in quarantine and pads every block, and
// ThreadSanitizer maps shadow memory and keeps access histories that grow as the program
// runs, so a process's resident size there says nothing about its own memory. Leaks are
// checked in those builds by LeakSanitizer at exit instead (AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsMeaningful = false;
#else
inline constexpr bool kResidentSizeIsMeaningful = true;
#endif

// ThreadSanitizer's runtime runs a thread of its own, and starts it again in a forked child:
// a child that confines itself has a thread started before it did.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerRunsAThread = true;
#else
inline constexpr bool kSanitizerRunsAThread = false;
#endif

}  // namespace kartozweb::testing
