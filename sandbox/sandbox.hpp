// Locking a program in after its start-up: no new privileges, not dumpable, a seccomp
// filter, and Landlock as far as the kernel offers it. What the kernel lacks is left out
// and named; nothing here ever stops a program from starting.
//
// Call on the main thread before any other thread exists: Landlock before ABI 8 covers only
// the calling thread and the threads it starts afterwards (the outcome names threads it
// could not cover). The seccomp filter reaches every thread.
#pragma once

#include <string>
#include <vector>

#include "sandbox/landlock_abi.hpp"
#include "sandbox/policy.hpp"

namespace kartozweb::sandbox {

struct Outcome {
  std::vector<std::string> in_force;  // "no new privileges", "seccomp (47 calls refused)", ...
  std::vector<std::string> missing;   // what could not be put in force, with the reason
  int landlock_abi = 0;               // the kernel's answer (0: none)
};

struct Options {
  // Landlock features beyond this ABI are not used (tests try older kernels' levels).
  int abi_cap = landlock::kNewestKnownAbi;
  // False: only build what would be put in force and report it (the doctor).
  bool apply = true;
};

Outcome Confine(const Policy& policy, const Options& options = {});

Outcome ConfineHelper(const std::string& config_dir, const std::string& data_dir);
Outcome ConfineRelay(const std::string& config_file, const std::vector<std::string>& files);

// "Sandbox in force: no new privileges, not dumpable, ..."
std::string InForceLine(const Outcome& outcome);
// "Sandbox not in force: ...; ..."; empty when everything is.
std::string MissingLine(const Outcome& outcome);

}  // namespace kartozweb::sandbox
