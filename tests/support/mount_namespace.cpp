/*
 * Keeps a private tmpfs alive by starting a process that mounts it in a new mount namespace and
 * then sleeps. The holder's PID is the handle for the rest: Enter() gives it to nsenter, and
 * Outside() builds a /proc path from it.
 */
#include "tests/support/mount_namespace.hpp"

#include <chrono>
#include <stdexcept>

#include "tests/support/file_watch.hpp"

namespace kartozweb::testing {

TmpfsNamespace::TmpfsNamespace(std::filesystem::path mount_point, std::size_t bytes) {
  const std::string output = (dir_.path() / "holder.log").string();
  // The path arrives as $1, so it needs no quoting in the script. The && chain prints "mounted"
  // only after the mount worked, and exec keeps the sleeper on the holder's PID.
  const std::string script = "mount -t tmpfs -o size=" + std::to_string(bytes) +
                             ",mode=0755 tmpfs \"$1\" && echo mounted && exec sleep infinity";
  holder_ = Process::Start({"unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                            "sh", mount_point.string()},
                           Process::Options{{}, output, {}});
  if (!WaitForFiles(
          dir_.path(), std::chrono::seconds(20),
          [&] { return ReadFile(output).find("mounted") != std::string::npos; }, holder_.pid())) {
    throw std::runtime_error("tmpfs namespace did not come up: " + ReadFile(output));
  }
}

std::vector<std::string> TmpfsNamespace::Enter() const {
  // Only the mount namespace is entered, so nsenter needs no fork and execs in place.
  return {"nsenter", "--target", std::to_string(holder_.pid()), "--mount", "--"};
}

std::filesystem::path TmpfsNamespace::Outside(const std::filesystem::path& inside) const {
  // Joining an absolute path would discard the /proc prefix, hence relative_path(): /mnt/a under
  // PID 1234 becomes /proc/1234/root/mnt/a.
  return std::filesystem::path("/proc") / std::to_string(holder_.pid()) / "root" /
         inside.relative_path();
}

bool TmpfsNamespace::SetReadOnly(const std::filesystem::path& inside, bool read_only) const {
  // Each successful true call stacks a bind mount and false takes the top mount off, so calls must
  // be paired; a lone false on the tmpfs mount point would target the tmpfs itself.
  if (read_only)
    return RunInside({"mount", "--bind", "-o", "ro", inside.string(), inside.string()}) == 0;
  return RunInside({"umount", inside.string()}) == 0;
}

int TmpfsNamespace::RunInside(std::vector<std::string> argv) const {
  std::vector<std::string> full = Enter();
  full.insert(full.end(), argv.begin(), argv.end());
  Process command =
      Process::Start(full, Process::Options{{}, (dir_.path() / "command.log").string(), {}});
  return command.WaitFor(std::chrono::seconds(30));
}

}  // namespace kartozweb::testing
