/*
 * Sets two kernel flags through prctl, handing back errno as an error code, and counts the threads
 * of the process.
 */
#include "sandbox/process_flags.hpp"

#include <dirent.h>
#include <sys/prctl.h>

#include <cerrno>

namespace kartozweb::sandbox {

std::error_code SetNoNewPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code SetNotDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return {errno, std::generic_category()};
  return {};
}

int ThreadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out . and .., so a process with one thread counts 1.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace kartozweb::sandbox
