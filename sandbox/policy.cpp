#include "sandbox/policy.hpp"

#include <sched.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace kartozweb::sandbox {
namespace {

// Read by the dynamic loader, the C library (name lookup, time zones, locales), OpenSSL
// (its configuration and trust stores) and libsystemd. Libraries load from /usr (Debian's
// /lib* are links into it); mapping a library needs only the read right.
constexpr std::array<std::string_view, 21> kSystemReads = {
    "/usr",
    "/lib",
    "/lib64",
    "/etc/ld.so.cache",
    "/etc/ld.so.preload",
    "/etc/nsswitch.conf",
    "/etc/hosts",
    "/etc/host.conf",
    "/etc/resolv.conf",
    "/etc/gai.conf",
    "/etc/services",
    "/etc/protocols",
    "/etc/mdns.allow",
    "/etc/localtime",
    "/etc/timezone",
    "/etc/ssl",
    "/etc/ca-certificates",
    "/etc/machine-id",
    "/etc/gcrypt",
    "/sys/devices/system/cpu",
    "/proc/self",
};

// Places named by the environment: a trust store of the user's own, OpenSSL's configuration.
void AddFromEnvironment(std::vector<std::string>& read) {
  for (const char* name : {"SSL_CERT_FILE", "OPENSSL_CONF", "OPENSSL_MODULES", "TZDIR"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
      read.emplace_back(value);
  }
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      if (colon != 0) read.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
}

// Paths are taken apart here with plain string and system calls rather than
// std::filesystem: the helper would otherwise make pages of the C++ library resident in
// every run for these few lines alone.

// The directory part of a path: "/a/b" for "/a/b/c", "/" for "/a", "" for a bare name.
std::string DirectoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// The path with every link resolved, or nullopt when it does not resolve.
std::optional<std::string> Resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// A file and the directories of its name and of its target: reread after a replacement.
void AddWithDirectories(std::vector<std::string>& read, const std::string& file) {
  read.push_back(file);
  read.push_back(DirectoryOf(file));
  if (auto target = Resolved(file)) read.push_back(DirectoryOf(*target));
}

// resolv.conf is often a link into /run, where a network manager replaces its target.
void AddResolverTarget(std::vector<std::string>& read) {
  auto target = Resolved("/etc/resolv.conf");
  if (target && !target->starts_with("/etc/")) read.push_back(DirectoryOf(*target));
}

}  // namespace

const std::vector<RefusedCall>& RefusedCalls() {
  static const std::vector<RefusedCall> calls = {
      // Running another program, and reaching into other processes.
      {"execve", EPERM},
      {"execveat", EPERM},
      {"ptrace", EPERM},
      {"process_vm_readv", EPERM},
      {"process_vm_writev", EPERM},
      {"process_madvise", EPERM},
      {"pidfd_getfd", EPERM},
      // Mounts, namespaces and the root.
      {"mount", EPERM},
      {"umount2", EPERM},
      {"pivot_root", EPERM},
      {"chroot", EPERM},
      {"unshare", EPERM},
      {"setns", EPERM},
      {"fsopen", EPERM},
      {"fsconfig", EPERM},
      {"fsmount", EPERM},
      {"fspick", EPERM},
      {"move_mount", EPERM},
      {"open_tree", EPERM},
      {"mount_setattr", EPERM},
      // Kernel attack surface no part of the program uses.
      {"bpf", EPERM},
      {"perf_event_open", EPERM},
      {"userfaultfd", EPERM},
      {"keyctl", EPERM},
      {"add_key", EPERM},
      {"request_key", EPERM},
      {"io_uring_setup", EPERM},
      {"io_uring_enter", EPERM},
      {"io_uring_register", EPERM},
      {"open_by_handle_at", EPERM},
      {"name_to_handle_at", EPERM},
      // The machine itself.
      {"init_module", EPERM},
      {"finit_module", EPERM},
      {"delete_module", EPERM},
      {"kexec_load", EPERM},
      {"kexec_file_load", EPERM},
      {"reboot", EPERM},
      {"swapon", EPERM},
      {"swapoff", EPERM},
      {"acct", EPERM},
      {"quotactl", EPERM},
      {"syslog", EPERM},
      {"iopl", EPERM},
      {"ioperm", EPERM},
      // clone3 passes its flags in memory, out of a filter's sight: the C library falls back
      // to clone, whose namespace flags are refused (below).
      {"clone3", ENOSYS},
  };
  return calls;
}

const std::vector<RefusedArgument>& RefusedArguments() {
  static const std::vector<RefusedArgument> arguments = {
      // New namespaces through clone, what unshare would give.
      {"clone", 0, CLONE_NEWNS, false, EPERM},
      {"clone", 0, CLONE_NEWUSER, false, EPERM},
      {"clone", 0, CLONE_NEWPID, false, EPERM},
      {"clone", 0, CLONE_NEWNET, false, EPERM},
      {"clone", 0, CLONE_NEWUTS, false, EPERM},
      {"clone", 0, CLONE_NEWIPC, false, EPERM},
      {"clone", 0, CLONE_NEWCGROUP, false, EPERM},
      // Typing into the terminal the program was started from.
      {"ioctl", 1, 0x5412 /* TIOCSTI */, true, EPERM},
      {"ioctl", 1, 0x541C /* TIOCLINUX */, true, EPERM},
  };
  return arguments;
}

Policy HelperPolicy(const std::string& config_dir, const std::string& data_dir) {
  Policy policy;
  policy.program = "kartozweb";
  policy.read.assign(kSystemReads.begin(), kSystemReads.end());
  AddFromEnvironment(policy.read);
  AddResolverTarget(policy.read);
  policy.read.push_back(config_dir);
  policy.write = {data_dir};
  policy.devices = {"/dev/null", "/dev/urandom", "/dev/random"};
  // A session bus at an abstract address is outside the domain's scope.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  policy.scope_abstract_sockets =
      bus == nullptr || std::string_view(bus).find("abstract=") == std::string_view::npos;
  return policy;
}

Policy RelayPolicy(const std::string& config_file, const std::vector<std::string>& files) {
  Policy policy;
  policy.program = "kartozweb-relay";
  policy.read.assign(kSystemReads.begin(), kSystemReads.end());
  AddFromEnvironment(policy.read);
  AddResolverTarget(policy.read);
  AddWithDirectories(policy.read, config_file);
  for (const std::string& file : files) AddWithDirectories(policy.read, file);
  policy.devices = {"/dev/null", "/dev/urandom", "/dev/random"};
  policy.refuse_tcp_connect = true;
  return policy;
}

}  // namespace kartozweb::sandbox
