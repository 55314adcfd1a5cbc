// A name lookup that hangs cannot hold the opening beyond its limit or beyond CloseNetwork,
// and leaves no thread behind once it has ended.
//
// getaddrinfo cannot be interrupted, so the lookup must be waited for elsewhere. The test
// runs in a child process (a death test) with a network and mount namespace of its own:
// /etc/resolv.conf there names a name server on the child's own loopback that receives
// every query and answers none until the test says so, and the system resolver is told to
// wait 30 s per try, five tries. An opening that waited for the lookup would still be
// waiting when the test gives up on it.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/threads.hpp"
#include "tests/websocket/helpers.hpp"

namespace kartozweb::websocket {
namespace {

using testing::ThreadsOfThisProcess;

using namespace std::chrono_literals;

// A name server on 127.0.0.1:53 that holds every query until Release(), then answers it
// and every later one with "no such name".
class HeldNameServer {
 public:
  HeldNameServer() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("name server: cannot bind 127.0.0.1:53");
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeldNameServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  bool WaitForQuery(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [this] { return !held_.empty(); });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (const Query& query : held_) Answer(query);
    held_.clear();
  }

 private:
  struct Query {
    std::vector<unsigned char> bytes;
    sockaddr_in from;
  };

  void Serve() {
    for (;;) {
      Query query{std::vector<unsigned char>(512), {}};
      socklen_t from_size = sizeof query.from;
      ssize_t got = ::recvfrom(fd_, query.bytes.data(), query.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&query.from), &from_size);
      if (got <= 0) return;  // shut down
      if (got < 12) continue;
      query.bytes.resize(static_cast<std::size_t>(got));
      std::lock_guard lock(mu_);
      if (released_) {
        Answer(query);
      } else {
        held_.push_back(std::move(query));
        changed_.notify_all();
      }
    }
  }
  // The question as asked, flagged as an answer with NXDOMAIN and no records.
  void Answer(Query query) const {
    query.bytes[2] = 0x81;  // response, recursion desired
    query.bytes[3] = 0x83;  // recursion available, no such name
    std::fill(query.bytes.begin() + 6, query.bytes.begin() + 12, 0);
    (void)::sendto(fd_, query.bytes.data(), query.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&query.from), sizeof query.from);
  }

  int fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Query> held_;
  bool released_ = false;
  std::thread thread_;
};

// This process gets a loopback of its own and sees `resolv_conf` and a hosts-then-DNS
// name service switch in place of the machine's. Empty on success, else what failed.
std::string PrivateResolver(const std::filesystem::path& dir) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make mounts private";
  const std::array<std::pair<const char*, const char*>, 2> files{{
      {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"},
      {"nsswitch.conf", "hosts: files dns\n"},
  }};
  for (const auto& [name, text] : files) {
    std::ofstream(dir / name) << text;
    const std::string target = std::string("/etc/") + name;
    if (::mount((dir / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "cannot bind " + target;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  if (fd >= 0) ::close(fd);
  return up ? "" : "cannot bring up the loopback";
}

// One opening against a lookup that hangs, ended by the opening limit or by
// CloseNetwork from another thread once the query has reached the server. Empty on
// success, else every check that failed.
std::string OpenDuringAHangingLookup(Threading threading, bool by_close_network,
                                     const std::string& expected_failure) {
  testing::TempDir dir;
  if (std::string failed = PrivateResolver(dir.path()); !failed.empty()) return failed;
  HeldNameServer server;
  std::string problems;
  auto check = [&problems](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  const std::size_t before = ThreadsOfThisProcess();
  {
    Connection conn(threading);
    Options options = Direct();
    options.limits.open = by_close_network ? 120s : 300ms;
    std::future<std::optional<Failure>> opened = std::async(
        std::launch::async, [&] { return conn.Open("ws://relay.example.test:8080/", options); });
    check(server.WaitForQuery(20s), "the lookup never reached the name server");
    if (by_close_network) conn.CloseNetwork();
    // Far beyond the limit, far short of the resolver's own time-outs.
    const bool returned = opened.wait_for(20s) == std::future_status::ready;
    check(returned, "the opening waited for the lookup");
    server.Release();  // the lookup ends, so its thread can be joined
    if (returned) {
      const std::optional<Failure> failure = opened.get();
      check(failure.has_value(), "the opening succeeded");
      if (failure) {
        check(failure->code == Error::ConnectFailed, "not ConnectFailed: " + failure->text);
        check(failure->text == expected_failure, "said: " + failure->text);
      }
    }
  }
  check(ThreadsOfThisProcess() == before, "a thread outlived the connection");
  return problems;
}

class HangingLookup : public InEachThreading {
 protected:
  static void SetUpTestSuite() {
    InEachThreading::SetUpTestSuite();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_P(HangingLookup, TheOpeningLimitEndsTheWait) {
  EXPECT_EXIT(
      {
        const std::string problems = OpenDuringAHangingLookup(
            GetParam(), false,
            "lookup relay.example.test did not finish within 300ms (the limit for opening the "
            "connection)");
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_P(HangingLookup, CloseNetworkEndsTheWait) {
  EXPECT_EXIT(
      {
        const std::string problems = OpenDuringAHangingLookup(
            GetParam(), true, "connection closed locally before it was open");
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Threading, HangingLookup, ::testing::ValuesIn(kEachThreading),
                         InEachThreading::Name);

}  // namespace
}  // namespace kartozweb::websocket
