/*
 * Starts child processes with fork and exec, collects their exit status, and offers the port,
 * directory and file helpers that go with them. A Process owns one child through pid_: a positive
 * value means it has not been reaped yet, and -1 means there is nothing left to signal or wait
 * for. Wait and WaitFor are where a child is reaped; they store its status and resource usage and
 * clear pid_, so later calls return the stored status. Stop and the destructor build on them.
 */
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/file_watch.hpp"

extern char** environ;

namespace kartozweb::testing {
namespace {

// A signal death maps to 128 plus the signal number, as shells do: SIGTERM (15) gives 143 and
// SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Without a '=' find returns npos and substr keeps the whole string. That is how a bare "NAME"
    // in `extra` matches the inherited "NAME=value" below and drops it.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const std::string& x : extra) {
    if (x.find('=') != std::string::npos) env.push_back(x);  // "NAME" alone unsets NAME
  }
  return env;
}

}  // namespace

Process Process::Start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::runtime_error("Process::Start: empty argv");
  // The pointer arrays below point into `env` and `argv`, so both must stay alive and unchanged
  // until exec. Building them before the fork spares the child from allocating memory, which could
  // deadlock if another thread held the heap lock.
  std::vector<std::string> env = MergedEnvironment(options.env);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  std::string out = options.output_path.empty() ? "/dev/null" : options.output_path;

  // Report exec failures through a close-on-exec pipe so Start can throw.
  int pipefd[2];
  // A successful exec closes the child's write end, so the parent reads end of file; a failed one
  // leaves it open for the errno value.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child gets its own process group, so a Ctrl-C in the terminal doesn't reach it directly.
  // On Linux the death signal is tied to the thread that forked, so that thread's end triggers it
  // too.
  if (pid == 0) {
    ::close(pipefd[0]);
    ::setpgid(0, 0);
    // A test binary that crashes must not leave its peers running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null_in = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (null_in >= 0) ::dup2(null_in, 0);
    // This exit writes nothing to the pipe, so a failed chdir appears as exit status 126 and not
    // as an exception.
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) _exit(126);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    // Saved at once, because the write may change errno.
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    // _exit skips the exit handlers and stdio buffers copied from the test, which would otherwise
    // run or be flushed twice.
    _exit(127);
  }
  ::close(pipefd[1]);
  int err = 0;
  // Blocks until the child has executed or failed. The parent's own write end has to be closed
  // before this, or end of file would never come.
  ssize_t n = ::read(pipefd[0], &err, sizeof err);
  ::close(pipefd[0]);
  if (n == sizeof err) {
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
  }
  return Process(pid);
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first; overwriting its PID would leave it running with no
    // owner.
    if (pid_ > 0) Stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    usage_ = other.usage_;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0) Stop();
}

// A zero timeout only checks. If the child has ended, this also reaps it and keeps the status for
// later calls.
bool Process::Running() { return pid_ > 0 && WaitFor(std::chrono::milliseconds(0)) == -1; }

void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::Wait() {
  if (pid_ <= 0) return status_;
  int status = 0;
  // A signal handled by the test can interrupt the wait, which is then simply repeated.
  while (::wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = DecodeStatus(status);
  return status_;
}

int Process::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto reaped = [this] {
    int status = 0;
    if (::wait4(pid_, &status, WNOHANG, &usage_) != pid_) return false;
    // Once reaped, the PID may be given to an unrelated process, so it must not be used for kill
    // again.
    pid_ = -1;
    status_ = DecodeStatus(status);
    return true;
  };
  // The child's pidfd becomes readable when it ends: no polling for the status.
  if (reaped() || (timeout.count() > 0 && WaitForExit(pid_, timeout) && reaped())) return status_;
  return -1;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  int status = WaitFor(grace);
  if (status != -1) return status;
  ::kill(pid_, SIGKILL);
  // SIGKILL can't be caught or ignored, so this wait needs no time limit.
  return Wait();
}

// Binding port 0 makes the kernel choose, and getsockname tells which port it chose. The socket is
// closed before returning, so the port is not reserved and should be used soon.
std::uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {
bool PortFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The wildcard address also conflicts with listeners on interfaces other than loopback.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

std::uint16_t FreeTcpPortPair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uint16_t p = FreeTcpPort();
    // Without the first test, p = 65535 would wrap p + 1 to 0, and binding port 0 succeeds without
    // proving anything.
    if (p < 65535 && PortFree(p) && PortFree(static_cast<std::uint16_t>(p + 1))) return p;
  }
  throw std::runtime_error("no free pair of ports");
}

bool WaitForTcpPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, since one whose connect failed can't portably be used again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  std::string templ = "/tmp/kartozweb-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so `templ` holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own access to the directory, which would block the removal. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path SourceDir() { return KARTOZWEB_SOURCE_DIR; }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace kartozweb::testing
