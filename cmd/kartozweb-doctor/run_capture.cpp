#include "cmd/kartozweb-doctor/run_capture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "cmd/kartozweb/file_io.hpp"
#include "files/unique_fd.hpp"
#include "textform/concat.hpp"

extern char** environ;

namespace kartozweb::doctor {
namespace {

int WaitStatus(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::optional<std::string> FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // An empty entry would mean the working directory; a diagnosis should not run
    // whatever happens to lie there.
    if (dir.empty()) continue;
    std::string candidate = std::move(dir);
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Expected<Captured, std::string> RunCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Fail(textform::Concat("pipe: ", std::generic_category().message(errno)));
  files::UniqueFd read_end(fds[0]);
  files::UniqueFd write_end(fds[1]);

  // The child reads nothing, and what it says on standard error is not the report's.
  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return Fail(
        textform::Concat("cannot run ", argv[0], ": ", std::generic_category().message(err)));
  }
  int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (err == 0) err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0)
    return Fail(
        textform::Concat("cannot run ", argv[0], ": ", std::generic_category().message(err)));
  write_end = files::UniqueFd();  // so that the read ends when the child is done

  auto output = app::ReadAll(read_end.get(), argv[0]);
  const int status = WaitStatus(pid);
  if (!output) return Fail(std::move(output).error());
  return Captured{status, std::move(*output)};
}

}  // namespace kartozweb::doctor
