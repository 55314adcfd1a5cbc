#include "tests/support/pcscd_fixture.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kartozweb::testing {
namespace {

constexpr char kDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr int kStartAttempts = 5;

int fixtures_alive = 0;

bool Overlaps(const std::vector<std::uint16_t>& taken, std::uint16_t port) {
  for (std::uint16_t p : taken) {
    if (port == p || port == p + 1 || port + 1 == p) return true;
  }
  return false;
}

std::string Hex(std::uint16_t port) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", port);
  return buf;
}

}  // namespace

std::filesystem::path ClientSocketLink() {
  return std::filesystem::path("/tmp") / ("kartozweb-pcscd-client-" + std::to_string(::getpid())) /
         "pcscd.comm";
}

PcscdFixture::PcscdFixture(std::vector<std::string> friendly_names)
    : names_(std::move(friendly_names)) {
  if (fixtures_alive != 0) throw std::logic_error("PcscdFixture: one at a time per process");
  // A port that looked free can be taken by another test before the driver listens on it;
  // the daemon then goes on without that reader, so it is started again on other ports.
  for (int attempt = 1;; ++attempt) {
    ChoosePorts();
    WriteConfig();
    StartDaemon();
    if (Log().find("init failed") == std::string::npos) break;
    if (attempt == kStartAttempts) throw std::runtime_error("pcscd readers failed:\n" + Log());
    daemon_.Stop();
  }
  PointClientAtDaemon();
  ++fixtures_alive;
}

void PcscdFixture::ChoosePorts() {
  ports_.clear();
  for (std::size_t i = 0; i < names_.size(); ++i) {
    std::uint16_t p = FreeTcpPortPair();
    while (Overlaps(ports_, p)) p = FreeTcpPortPair();
    ports_.push_back(p);
  }
}

PcscdFixture::~PcscdFixture() {
  --fixtures_alive;
  daemon_.Stop();
  std::error_code ec;
  std::filesystem::remove(ClientSocketLink(), ec);
  std::filesystem::remove(ClientSocketLink().parent_path(), ec);
}

std::string PcscdFixture::ReaderName(std::size_t entry, int slot) const {
  return names_.at(entry) + (slot == 0 ? " 00 00" : " 00 01");
}

std::uint16_t PcscdFixture::CardPort(std::size_t entry, int slot) const {
  return static_cast<std::uint16_t>(ports_.at(entry) + slot);
}

void PcscdFixture::Kill() {
  daemon_.Signal(SIGKILL);
  daemon_.Wait();
}

void PcscdFixture::Stop() {
  daemon_.Signal(SIGTERM);
  daemon_.Wait();
}

std::string PcscdFixture::Log() const { return ReadFile(dir_.path() / "pcscd.log"); }

void PcscdFixture::WriteConfig() {
  std::filesystem::remove_all(dir_.path() / "conf");
  std::filesystem::create_directory(dir_.path() / "conf");
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // The driver keeps its slots in one static table per loaded file, so every entry after
    // the first loads a copy of its own.
    std::filesystem::path driver = kDriver;
    if (i > 0) {
      driver = dir_.path() / ("libifdvpcd-" + std::to_string(i) + ".so");
      std::filesystem::copy_file(kDriver, driver, std::filesystem::copy_options::skip_existing);
    }
    WriteFile(dir_.path() / "conf" / ("reader" + std::to_string(i)),
              "FRIENDLYNAME \"" + names_[i] + "\"\n" + "DEVICENAME   /dev/null:" + Hex(ports_[i]) +
                  "\n" + "LIBPATH      " + driver.string() + "\n" + "CHANNELID    " +
                  Hex(ports_[i]) + "\n");
  }
}

namespace {

bool AcceptsConnections(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void PcscdFixture::StartDaemon() {
  // A fresh tmpfs over /run inside the namespace gives the daemon an empty /run without
  // touching the host's; its /run/pcscd is a directory of the test's, so clients reach the
  // socket by an ordinary path. (Through /proc/PID/root they could not once confined:
  // Landlock treats following that link like a ptrace of the daemon.)
  const std::filesystem::path run_dir = dir_.path() / "run-pcscd";
  std::error_code ignored;
  std::filesystem::remove_all(run_dir, ignored);  // a killed daemon's socket and pid file
  std::filesystem::create_directories(run_dir);
  std::string script = "mount -t tmpfs tmpfs /run && mkdir /run/pcscd && mount --bind '" +
                       run_dir.string() + "' /run/pcscd && exec pcscd -f -c '" +
                       (dir_.path() / "conf").string() + "'";
  Process::Options options;
  options.output_path = (dir_.path() / "pcscd.log").string();
  std::filesystem::remove(options.output_path, ignored);
  daemon_ = Process::Start({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                           options);
  socket_path_ = (run_dir / "pcscd.comm").string();
  // The daemon opens its socket only after every reader entry is up, so once the socket
  // exists the reader ports accept cards too.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::error_code ec;
  // The socket file appears at bind(), a moment before the daemon listens: wait until a
  // connection is accepted, or the first client of a busy machine is refused.
  while (!AcceptsConnections(socket_path_)) {
    if (!daemon_.Running()) throw std::runtime_error("pcscd did not start:\n" + Log());
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("pcscd did not open its socket:\n" + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PcscdFixture::PointClientAtDaemon() {
  std::filesystem::path link = ClientSocketLink();
  std::filesystem::create_directories(link.parent_path());
  std::error_code ec;
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(socket_path_, link);
  ::setenv("PCSCLITE_CSOCK_NAME", link.c_str(), 1);
}

}  // namespace kartozweb::testing
