// The programs' own policies, applied in a forked child: every act an attacker who took
// over the process would try is refused, and everything the program does still works.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "logging/rotating_file.hpp"
#include "sandbox/sandbox.hpp"
#include "tests/sandbox/confined_child.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sanitizers.hpp"

namespace kartozweb::testing {
namespace {

namespace fs = std::filesystem;
namespace ll = sandbox::landlock;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

long OpenRead(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

long OpenWrite(const fs::path& path, int extra = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | extra, 0600);
  if (fd >= 0) ::close(fd);
  return fd;
}

long Exec(const char* program) {
  char* const argv[] = {const_cast<char*>(program), nullptr};
  char* const envp[] = {nullptr};
  return ::execve(program, argv, envp);  // returns only when refused
}

long BindTcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const long result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

long ConnectTcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const long result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// A loopback listener opened by the test, before any child locks itself in.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("loopback listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Writes enough lines through the program's own log writer to rotate several times, then
// checks the backups: made by rename, the oldest removed.
std::string RotateLogs(const fs::path& data_dir) {
  {
    logging::RotatingFile::Options options;
    options.path = (data_dir / "log.txt").string();
    options.max_size = 256;
    options.max_backups = 2;
    logging::RotatingFile file(options);
    for (int i = 0; i < 60; ++i)
      file.Write(std::string(60, 'a' + static_cast<char>(i % 26)) + "\n");
  }  // joins the clean-up thread
  int backups = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    if (entry.path().filename().string().starts_with("log-")) ++backups;
  }
  if (ec) return "listing the data directory: " + ec.message() + "; ";
  if (!fs::exists(data_dir / "log.txt")) return "no live log file after rotation; ";
  if (backups < 1 || backups > 2) return "rotation left " + std::to_string(backups) + " backups; ";
  return {};
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(home() / ".ssh/id_ed25519", "secret key");
    WriteFile(home() / ".bashrc", "# shell start-up");
    WriteFile(config_dir() / "config.json", "{}");
    WriteFile(home() / "trust/ca.pem", "a trust store of the user's own");
    WriteFile(home() / "trust/other.pem", "not named by SSL_CERT_FILE");
    fs::create_directories(data_dir());
    ::setenv("SSL_CERT_FILE", (home() / "trust/ca.pem").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  fs::path home() const { return dir_.path(); }
  fs::path config_dir() const { return dir_.path() / ".config/kartozweb"; }
  fs::path data_dir() const { return dir_.path() / ".local/share/kartozweb"; }

  std::function<void()> Helper(int abi_cap = ll::kNewestKnownAbi) const {
    return [this, abi_cap] {
      sandbox::Options options;
      options.abi_cap = abi_cap;
      (void)sandbox::Confine(sandbox::HelperPolicy(config_dir(), data_dir()), options);
    };
  }

  TempDir dir_;
};

// A child in a new user namespace through clone itself; reaped at once when it was made.
long CloneIntoNewUserNamespace() {
  const long pid =
      ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return pid;
}

// Every forbidden act, tried by the confined helper.
std::string ForbiddenActs(const fs::path& home, const fs::path& data_dir) {
  std::string failures;
  failures += Refused("read ~/.ssh", OpenRead(home / ".ssh/id_ed25519"), EACCES);
  failures += Refused("list HOME", OpenRead(home), EACCES);
  failures +=
      Refused("read a file beside SSL_CERT_FILE", OpenRead(home / "trust/other.pem"), EACCES);
  failures += Refused("append to ~/.bashrc", OpenWrite(home / ".bashrc", O_APPEND), EACCES);
  failures += Refused("create a file in HOME", OpenWrite(home / "dropped", O_CREAT), EACCES);
  failures += Refused("truncate ~/.bashrc", ::truncate((home / ".bashrc").c_str(), 0), EACCES);
  failures += Refused("make a directory in the data directory",
                      ::mkdir((data_dir / "sub").c_str(), 0700), EACCES);
  failures += Refused("link out of the data directory",
                      ::symlink("/etc", (data_dir / "link").c_str()), EACCES);
  failures += Refused("exec /bin/true", Exec("/bin/true"), EPERM);
  failures += Refused("bind a TCP port", BindTcp(), EACCES);
  failures += Refused("unshare a user namespace", ::unshare(CLONE_NEWUSER), EPERM);
  failures += Refused("clone into a user namespace", CloneIntoNewUserNamespace(), EPERM);
  if (sandbox::kRefusesPtrace)
    failures += Refused("ptrace", ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr), EPERM);
  failures += Refused("write /etc/hosts", OpenWrite("/etc/hosts", O_APPEND), EACCES);
  return failures;
}

// What the program does after start-up, tried by the confined helper.
std::string ProgramActs(const fs::path& home, const fs::path& config_dir, const fs::path& data_dir,
                        std::uint16_t port) {
  std::string failures;
  failures += Allowed("read config.json", OpenRead(config_dir / "config.json"));
  failures += Allowed("read SSL_CERT_FILE", OpenRead(home / "trust/ca.pem"));
  failures +=
      Allowed("read the system's trust store", OpenRead("/etc/ssl/certs/ca-certificates.crt"));
  failures += Allowed("rewrite state.json", OpenWrite(data_dir / "state.json", O_CREAT | O_TRUNC));
  failures += RotateLogs(data_dir);
  failures += Allowed("connect to a loopback port", ConnectTcp(port));
  failures += Allowed("read /proc/self/status", OpenRead("/proc/self/status"));
  failures += Allowed("write /dev/null", OpenWrite("/dev/null"));
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo("localhost", "443", nullptr, &found); rc != 0) {
    failures += std::string("look up localhost: ") + ::gai_strerror(rc) + "; ";
  } else {
    ::freeaddrinfo(found);
  }
  return failures;
}

TEST_F(SandboxTest, TheHelperPolicyRefusesEveryForbiddenActAndAllowsItsOwn) {
  if (ll::KernelAbi() < ll::kNewestKnownAbi)
    GTEST_SKIP() << "needs Landlock ABI 8; the kernel has " << ll::KernelAbi();
  Listener listener;
  int terminal = -1;  // the terminal the program might have been started from
  const auto confine = [&] {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    Helper()();
  };
  const auto result = RunInChild(confine, [&] {
    const char typed = 'x';
    std::string failures =
        Refused("type into the terminal", ::ioctl(terminal, TIOCSTI, &typed), EPERM);
    return failures + ForbiddenActs(home(), data_dir()) +
           ProgramActs(home(), config_dir(), data_dir(), listener.port());
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.report, "");
  // Nothing of the attempts landed outside the data directory.
  EXPECT_FALSE(fs::exists(home() / "dropped"));
  EXPECT_EQ(fs::file_size(home() / ".bashrc"), 16u);
}

// Threads that run when the program locks itself in are confined as much as those it starts
// later: one waits through the confinement, one is started after it.
TEST_F(SandboxTest, ThreadsStartedBeforeAndAfterAreConfined) {
  if (ll::KernelAbi() < ll::kNewestKnownAbi)
    GTEST_SKIP() << "needs Landlock ABI 8; the kernel has " << ll::KernelAbi();
  const auto result =
      RunInChild([] {},
                 [&] {
                   auto acts = [&] {
                     return Refused("read ~/.ssh", OpenRead(home() / ".ssh/id_ed25519"), EACCES) +
                            Refused("exec /bin/true", Exec("/bin/true"), EPERM) +
                            Refused("bind a TCP port", BindTcp(), EACCES);
                   };
                   std::mutex mu;
                   std::condition_variable cv;
                   bool confined = false;
                   std::string before;
                   std::thread early([&] {
                     std::unique_lock lock(mu);
                     cv.wait(lock, [&] { return confined; });
                     before = acts();
                   });
                   const sandbox::Outcome outcome =
                       sandbox::Confine(sandbox::HelperPolicy(config_dir(), data_dir()));
                   {
                     std::lock_guard lock(mu);
                     confined = true;
                   }
                   cv.notify_all();
                   early.join();
                   std::string after;
                   std::thread late([&] { after = acts(); });
                   late.join();
                   return (before.empty() ? "" : "thread started before: " + before) +
                          (after.empty() ? "" : "thread started after: " + after) +
                          sandbox::MissingLine(outcome);
                 });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.report, "");
}

// Kernels with older Landlock ABIs (down to none): what they offer is in force, what they
// lack is named, and the program's own acts still work at every level.
TEST_F(SandboxTest, OlderKernelsConfineWhatTheyCan) {
  struct Level {
    int abi;
    bool read_refused, truncate_refused, bind_refused;
    std::string named_missing;
  };
  const Level levels[] = {
      {0, false, false, false, "Landlock: "},  // not used, or the kernel has none
      {1, true, false, false,
       "refusing truncation (Landlock ABI 3); refusing TCP bind (Landlock ABI 4)"},
      {3, true, true, false,
       "refusing TCP bind (Landlock ABI 4); refusing device ioctl (Landlock ABI 5)"},
      {4, true, true, true, "refusing device ioctl (Landlock ABI 5)"},
      {6, true, true, true, ""},
  };
  const int kernel = ll::KernelAbi();
  Listener listener;
  for (const Level& level : levels) {
    if (level.abi > kernel) continue;
    SCOPED_TRACE("Landlock used as ABI " + std::to_string(level.abi));
    WriteFile(home() / ".bashrc", "# shell start-up");
    const auto result = RunInChild(
        [] {},
        [&] {
          sandbox::Options options;
          options.abi_cap = level.abi;
          const auto outcome =
              sandbox::Confine(sandbox::HelperPolicy(config_dir(), data_dir()), options);
          const std::string missing = sandbox::MissingLine(outcome);
          const bool runtime_thread = testing::kSanitizerRunsAThread &&
                                      missing.find("thread(s) started before") != std::string::npos;
          std::string failures;
          if (level.named_missing.empty()
                  ? !missing.empty() && !runtime_thread
                  : missing.find(level.named_missing) == std::string::npos) {
            failures += "missing line: " + missing + "; ";
          }
          const auto has = [&](const std::string& part) {
            return std::any_of(outcome.in_force.begin(), outcome.in_force.end(),
                               [&](const std::string& item) { return item.starts_with(part); });
          };
          if (!has("no new privileges") || !has("not dumpable") || !has("seccomp")) {
            failures += "flags or seccomp missing; ";
          }
          if (has("Landlock") != (level.abi > 0))
            failures += "Landlock in force at ABI 0, or missing above; ";
          const long read = OpenRead(home() / ".ssh/id_ed25519");
          failures += level.read_refused ? Refused("read ~/.ssh", read, EACCES)
                                         : Allowed("read ~/.ssh", read);
          const long cut = ::truncate((home() / ".bashrc").c_str(), 0);
          failures +=
              level.truncate_refused ? Refused("truncate", cut, EACCES) : Allowed("truncate", cut);
          const long bound = BindTcp();
          failures += level.bind_refused ? Refused("bind", bound, EACCES) : Allowed("bind", bound);
          failures += Refused("exec /bin/true", Exec("/bin/true"), EPERM);
          return failures + ProgramActs(home(), config_dir(), data_dir(), listener.port());
        });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.report, "");
  }
}

// The relay reads its configuration, secrets and certificate (also after a renewal put a
// new file in place), and writes and connects nowhere.
TEST_F(SandboxTest, TheRelayPolicyReadsItsFilesOnly) {
  if (ll::KernelAbi() < ll::kNewestKnownAbi)
    GTEST_SKIP() << "needs Landlock ABI 8; the kernel has " << ll::KernelAbi();
  const fs::path etc = home() / "etc-relay";
  WriteFile(etc / "config.json", "{}");
  WriteFile(etc / "secrets", "k1");
  WriteFile(home() / "live/cert.pem", "certificate");
  Listener listener;
  const auto result = RunInChild(
      [&] {
        (void)sandbox::Confine(sandbox::RelayPolicy(
            (etc / "config.json").string(),
            {(etc / "secrets").string(), (home() / "live/cert.pem").string()}));
      },
      [&] {
        std::string failures;
        failures += Allowed("read config.json", OpenRead(etc / "config.json"));
        failures += Allowed("read the secrets", OpenRead(etc / "secrets"));
        failures += Allowed("read the certificate", OpenRead(home() / "live/cert.pem"));
        failures += Refused("read ~/.ssh", OpenRead(home() / ".ssh/id_ed25519"), EACCES);
        failures += Refused("write the secrets", OpenWrite(etc / "secrets", O_TRUNC), EACCES);
        failures +=
            Refused("create a file beside the secrets", OpenWrite(etc / "new", O_CREAT), EACCES);
        failures += Refused("connect to a TCP port", ConnectTcp(listener.port()), EACCES);
        failures += Refused("bind a TCP port", BindTcp(), EACCES);
        failures += Refused("exec /bin/true", Exec("/bin/true"), EPERM);
        return failures;
      });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.report, "");
}

// A renewal replaces the certificate while the relay runs: the confined relay reads the new
// file, which is a new file in the same directory.
TEST_F(SandboxTest, TheConfinedRelayReadsARenewedCertificate) {
  if (ll::KernelAbi() < 1) GTEST_SKIP() << "needs Landlock";
  const fs::path cert = home() / "live/cert.pem";
  WriteFile(cert, "old certificate");
  WriteFile(home() / "live/renewed.tmp", "new certificate");
  WriteFile(home() / "etc-relay/config.json", "{}");
  const auto result = RunInChild(
      [] {},
      [&] {
        // The renewal, by a process of its own that the relay does not confine.
        int go[2];
        if (::pipe(go) != 0) return std::string("pipe");
        const pid_t renewer = ::fork();
        if (renewer == 0) {
          char byte = 0;
          ::close(go[1]);
          if (::read(go[0], &byte, 1) != 1) ::_exit(1);
          ::_exit(::rename((home() / "live/renewed.tmp").c_str(), cert.c_str()) == 0 ? 0 : 1);
        }
        ::close(go[0]);
        (void)sandbox::Confine(
            sandbox::RelayPolicy((home() / "etc-relay/config.json").string(), {cert.string()}));
        std::string failures = Refused("read ~/.ssh", OpenRead(home() / ".ssh/id_ed25519"), EACCES);
        failures += Refused("replace the certificate itself",
                            ::rename((home() / "live/renewed.tmp").c_str(), cert.c_str()), EACCES);
        if (::write(go[1], "x", 1) != 1) failures += "starting the renewal; ";
        int status = -1;
        ::waitpid(renewer, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures += "the renewal failed; ";
        std::ifstream in(cert);
        std::string text;
        std::getline(in, text);
        if (text != "new certificate") failures += "read after the renewal: \"" + text + "\"; ";
        return failures;
      });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.report, "");
}

// Root keeps CAP_SYS_PTRACE, which no flag takes away: both sides run as "nobody" then.
void BecomeTestUser() {
  if (::geteuid() != 0) return;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
      ::setuid(nobody->pw_uid) != 0) {
    ::_exit(90);
  }
  // A change of user makes the kernel mark the process not dumpable; a process that user
  // started would be dumpable.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) ::_exit(91);
}

// A process of the test user that waits until the test ends it, confined or not.
class Target {
 public:
  explicit Target(bool confined) {
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);  // or its read would never see the end
      BecomeTestUser();
      if (confined) (void)sandbox::Confine(sandbox::HelperPolicy("", ""));
      char byte = 0;
      if (::write(ready[1], "x", 1) != 1 || ::read(stop[0], &byte, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "the target did not start";
    ::close(ready[0]);
  }
  ~Target() {
    ::close(stop_);  // the target's read returns, it ends
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// What another process of the same user achieved against `target`: bit 0 attached with
// ptrace, bit 1 opened its memory, bit 2 read its environment.
int Attack(pid_t target) {
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    BecomeTestUser();
    int achieved = 0;
    if (::ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0) {
      achieved |= 1;
      int status = 0;
      ::waitpid(target, &status, __WALL);
      ::ptrace(PTRACE_DETACH, target, nullptr, nullptr);
    }
    const std::string proc = "/proc/" + std::to_string(target);
    if (OpenRead(proc + "/mem") >= 0) achieved |= 2;
    const int environ_fd = ::open((proc + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    if (environ_fd >= 0 && ::read(environ_fd, &byte, 1) == 1) achieved |= 4;
    ::_exit(achieved);
  }
  int status = 0;
  ::waitpid(attacker, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another process of the same user can neither attach to the confined helper nor read its
// memory or environment; against an unconfined process of that user the same attempts
// succeed, so it is the confinement that refuses them, not the machine's ptrace policy.
TEST(SandboxProcessTest, AnotherProcessOfTheSameUserCannotAttachOrReadMemory) {
  {
    Target open_target(false);
    const int achieved = Attack(open_target.pid());
    if (achieved == 90) GTEST_SKIP() << "no user nobody to run as";
    if (achieved != 7) {
      GTEST_SKIP() << "this machine already refuses ptrace between processes of a user ("
                   << achieved << ")";
    }
  }
  Target confined(true);
  EXPECT_EQ(Attack(confined.pid()), 0);
}

}  // namespace
}  // namespace kartozweb::testing
