// Running a helper program found in PATH and keeping what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/expected.hpp"

namespace kartozweb::doctor {

// The first executable file called `name` in the directories of PATH.
std::optional<std::string> FindInPath(const std::string& name);

struct Captured {
  int status = -1;     // exit status, or 128 + signal number
  std::string output;  // standard output; standard error is discarded
};

// Runs `argv` (argv[0] a full path) without a shell, standard input empty, and waits for
// it. The error names what could not be done.
Expected<Captured, std::string> RunCapture(const std::vector<std::string>& argv);

}  // namespace kartozweb::doctor
