// Test aid: a body run in a forked child after the child has locked itself in, so that the
// test process stays free. The body returns what went wrong ("" when nothing did); the
// parent gets that text and the exit status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kartozweb::testing {

struct ChildResult {
  int status = -1;     // exit status, or 128 + signal
  std::string report;  // the body's text
};

// Runs `confine` then `body` in a child; waits for it (bounded: a child still running after
// a minute is killed and reported).
ChildResult RunInChild(const std::function<void()>& confine,
                       const std::function<std::string()>& body);

// "" when `result` (a call's return value, -1 on failure) is -1 with `expected` errno;
// otherwise what happened instead, named by `what`.
std::string Refused(const std::string& what, long result, int expected);
// "" when `result` is not -1; otherwise the errno, named by `what`.
std::string Allowed(const std::string& what, long result);

}  // namespace kartozweb::testing
