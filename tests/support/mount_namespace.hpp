// Test aid: a mount namespace of its own with a small tmpfs at one path, kept alive by a
// sleeping holder process that the aid starts and ends. Programs started through Enter()
// see the tmpfs at that path; the host does not. The test reaches it through Outside(),
// which goes through the holder's view of the file system, while the holder lives.
//
// Needs root (mount namespaces, tmpfs). Thread-safety: one test thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

class TmpfsNamespace {
 public:
  // Mounts a tmpfs of `bytes` over the existing directory `mount_point` (an absolute path)
  // in a new mount namespace. Throws std::runtime_error when that fails.
  TmpfsNamespace(std::filesystem::path mount_point, std::size_t bytes);
  TmpfsNamespace(const TmpfsNamespace&) = delete;
  TmpfsNamespace& operator=(const TmpfsNamespace&) = delete;

  // The start of an argv that runs the rest of it inside the namespace, in place (the
  // process keeps its PID and exit status).
  std::vector<std::string> Enter() const;
  // An absolute path inside the namespace as the test reaches it from outside.
  std::filesystem::path Outside(const std::filesystem::path& inside) const;
  // Makes the directory `inside` read-only for every later path lookup in the namespace
  // (a read-only bind mount over it), or writable again. Files already open stay as they
  // were. Returns whether the mount command succeeded.
  bool SetReadOnly(const std::filesystem::path& inside, bool read_only) const;

 private:
  int RunInside(std::vector<std::string> argv) const;

  TempDir dir_;
  Process holder_;
};

}  // namespace kartozweb::testing
