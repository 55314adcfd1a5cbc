// Flags of the process that the kernel keeps: no new privileges (no set-user-ID gain, the
// precondition of Landlock and seccomp for an unprivileged process) and not dumpable
// (another process of the same user can neither attach to it nor read its memory through
// /proc/PID/mem, where PINs pass).
#pragma once

#include <system_error>

namespace kartozweb::sandbox {

// For the calling thread and the threads it starts afterwards.
std::error_code SetNoNewPrivileges();
// For the whole process.
std::error_code SetNotDumpable();

// The threads the process has now, from /proc/self/task; 0 when that cannot be read.
int ThreadCount();

}  // namespace kartozweb::sandbox
