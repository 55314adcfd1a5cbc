#include "tests/support/file_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "files/unique_fd.hpp"

namespace kartozweb::testing {
namespace {

using Clock = std::chrono::steady_clock;

// -1 when the kernel has no pidfds (before 5.3) or the process is gone.
files::UniqueFd OpenPidFd(pid_t pid) {
  if (pid <= 0) return files::UniqueFd(-1);
  return files::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits on `fds` until one is readable or the deadline passes; the poll() result (0 at the
// deadline), EINTR retried.
int PollUntil(pollfd* fds, nfds_t count, Clock::time_point deadline) {
  for (;;) {
    int r = ::poll(fds, count, MillisecondsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && Clock::now() < deadline) continue;  // a long wait goes in steps of a minute
    return r;
  }
}

}  // namespace

bool WaitForFiles(const std::filesystem::path& dir, std::chrono::milliseconds timeout,
                  const std::function<bool()>& done, pid_t pid) {
  const auto deadline = Clock::now() + timeout;
  files::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch.get() < 0 ||
      ::inotify_add_watch(watch.get(), dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    throw std::runtime_error("cannot watch " + dir.string() + ": " + std::strerror(errno));
  }
  // Watching starts before the first look, so no change between the two is missed.
  files::UniqueFd process = OpenPidFd(pid);
  for (;;) {
    if (done()) return true;
    pollfd fds[2] = {{watch.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
    int r = PollUntil(fds, process.get() >= 0 ? 2 : 1, deadline);
    if (r < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (r == 0) return done();
    if (fds[1].revents != 0) return done();  // the writer has ended: what it wrote is all
    char events[4096];
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
  }
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  files::UniqueFd process = OpenPidFd(pid);
  if (process.get() < 0) return false;
  pollfd fd{process.get(), POLLIN, 0};
  int r = PollUntil(&fd, 1, Clock::now() + timeout);
  return r > 0;
}

}  // namespace kartozweb::testing
