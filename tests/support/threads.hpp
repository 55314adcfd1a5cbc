// Test aid: the threads of this process, for tests that check which threads a component
// keeps. ThreadSanitizer's runtime starts a thread of its own with the process's first
// second thread; one thread is started and joined before the first count, so that the
// runtime's thread, in such a build, is there in every count alike.
#pragma once

#include <cstddef>
#include <filesystem>
#include <thread>

namespace kartozweb::testing {

inline std::size_t ThreadsOfThisProcess() {
  static const bool runtime_threads_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_threads_started;
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

}  // namespace kartozweb::testing
