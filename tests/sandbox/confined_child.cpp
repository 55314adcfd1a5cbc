/*
 * Runs a test body in a forked child and carries its findings back as text through a pipe. The
 * child confines itself, runs the body, writes the report and exits; the parent reads until the
 * pipe closes or a minute passes, then reaps the child. Refused and Allowed turn single call
 * results into pieces of that report, so an empty report means that nothing went wrong.
 */
#include "tests/sandbox/confined_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kartozweb::testing {
namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from what was written.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Everything the child wrote, until it closes its end (true) or the deadline passes.
bool ReadUntilClosed(int fd, std::chrono::steady_clock::time_point deadline, std::string& text) {
  char buffer[4096];
  while (true) {
    // Worked out anew each round, so interrupted calls and slow output cannot extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means that no write end is open any more, which is why the parent closes its own
    // copy before reading.
    if (n <= 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildResult RunInChild(const std::function<void()>& confine,
                       const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {-1, std::string("fork: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    ::close(fds[0]);
    confine();
    // The pipe was opened before the confinement, so the report needs no new descriptor.
    WriteAll(fds[1], body());
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Reading comes before waitpid: a report larger than the pipe's buffer would otherwise block the
  // child while the parent waits for it.
  const bool closed = ReadUntilClosed(fds[0], deadline, result.report);
  ::close(fds[0]);
  if (!closed) {
    result.report += " (child still running: killed)";
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string Refused(const std::string& what, long result, int expected) {
  if (result != -1) return what + ": allowed; ";
  // Reads errno as the tried call left it, so no other call may come between the two.
  if (errno != expected)
    return what + ": " + std::strerror(errno) + " instead of " + std::strerror(expected) + "; ";
  return {};
}

std::string Allowed(const std::string& what, long result) {
  if (result == -1) return what + ": " + std::strerror(errno) + "; ";
  return {};
}

}  // namespace kartozweb::testing
