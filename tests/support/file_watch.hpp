// Waiting for what a child process writes, woken by the event itself: inotify on the
// directory that holds its files (a line appended, a file renamed into place) and a pidfd
// for the child's end, so that a test neither sleeps in a loop nor waits past the change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace kartozweb::testing {

// Calls `done` now and again after each change in `dir` (a file created, written, renamed
// into it) until it returns true. Returns false once `timeout` has passed, or once the
// process `pid` (when > 0; it must be our child, not yet reaped) has ended, with `done`
// still false. Throws std::runtime_error when the directory cannot be watched.
bool WaitForFiles(const std::filesystem::path& dir, std::chrono::milliseconds timeout,
                  const std::function<bool()>& done, pid_t pid = -1);

// Waits until the process `pid` (our child, not yet reaped) has ended; false once `timeout`
// has passed. It does not reap the child.
bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace kartozweb::testing
