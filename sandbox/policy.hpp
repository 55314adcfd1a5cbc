// What each program may do once it is locked in: the places it reads, the places it
// writes, the network rights it keeps and the system calls it is refused.
#pragma once

#include <string>
#include <vector>

namespace kartozweb::sandbox {

struct Policy {
  std::string program;               // names the program in the log lines
  std::vector<std::string> read;     // files and directories read beneath; missing ones skipped
  std::vector<std::string> write;    // directories whose files are read, written, made,
                                     // renamed, removed and truncated (no directories made)
  std::vector<std::string> devices;  // read and written, no ioctl
  bool refuse_tcp_connect = false;   // binding is always refused; connecting only when set
  bool scope_abstract_sockets = true;
};

// A system call refused, and with what.
struct RefusedCall {
  const char* name;
  int error;
};

// LeakSanitizer checks for leaks at exit from a process of its own that stops the program's
// threads with ptrace: a build with it keeps ptrace (and says so), the rest stays.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRefusesPtrace = false;
#else
inline constexpr bool kRefusesPtrace = true;
#endif

// The calls no program of the project makes, refused to both.
const std::vector<RefusedCall>& RefusedCalls();

// A call refused for one value of an argument: when it has every bit of `bits` set, or
// (`equal`) when its low 32 bits equal `bits` (how the kernel reads an ioctl request).
struct RefusedArgument {
  const char* name;
  unsigned arg;
  unsigned long long bits;
  bool equal;
  int error;
};

const std::vector<RefusedArgument>& RefusedArguments();

// The helper: reads its configuration directory and what the system's libraries, name
// lookup, time zones and TLS trust read; writes only its data directory (state, log and its
// rotation); executes nothing; binds no port, connects anywhere (the SAM server's port is
// the page's to name, within the allow-lists).
Policy HelperPolicy(const std::string& config_dir, const std::string& data_dir);

// The relay: reads its configuration, secrets, certificate and key (again on reload, so
// their directories too: a renewed file usually replaces the old one); writes nothing,
// executes nothing, binds nothing more (it listens already) and connects nowhere.
Policy RelayPolicy(const std::string& config_file, const std::vector<std::string>& files);

}  // namespace kartozweb::sandbox
