// The confined program in whole sessions, traced: nothing it does on the way (start-up, name
// lookup, proxies, TLS, the card, a desktop notice, the log) is refused by its own sandbox;
// and the running program taken over with gdb: what an intruder would try is.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/e2e/program.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckAtExit = true;
#else
constexpr bool kLeakCheckAtExit = false;
#endif

// Lines of an strace log where a call failed as the sandbox refuses: EPERM (seccomp, the
// process flags) or EACCES (Landlock).
std::vector<std::string> RefusedCalls(const std::filesystem::path& trace) {
  std::vector<std::string> refused;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("= -1 EPERM") != std::string::npos ||
        line.find("= -1 EACCES") != std::string::npos) {
      refused.push_back(line);
    }
  }
  return refused;
}

bool TraceHas(const std::filesystem::path& trace, const std::string& text) {
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class SandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TlsFiles::Get(); }
};

// A session with a card, the SAM server and the relay over TLS, directly and through each
// kind of proxy, with a notice on a session bus: the whole run under strace -f.
TEST_F(SandboxTest, AWholeSessionUnderStraceHasNoRefusedCall) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  ASSERT_TRUE(card.Insert());
  SessionBus bus;
  Tinyproxy http_proxy;
  Microsocks socks_proxy;
  const struct {
    const char* name;
    std::string proxy;  // HTTPS_PROXY; empty: none
  } routes[] = {
      {"direct", ""}, {"HTTP CONNECT", http_proxy.Url()}, {"SOCKS5", socks_proxy.Url("socks5h")}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    NotificationDaemon daemon(bus);
    WsScript sam;
    sam.SendText(wire::CloseFailure(5)).Close(1000);
    WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}));
    WsPeer relay_peer(PageAsking({sam_peer.Url()}, true), TlsPeer());
    TempDir traces;
    const auto trace = traces.path() / "strace.txt";
    Program program(pcscd.SocketPath());
    program.UseSessionBus(bus.Address());
    if (!route.proxy.empty()) program.SetEnvironment("HTTPS_PROXY=" + route.proxy);
    program.RunUnder({"strace", "-f", "-qq", "-o", trace.string()});
    // LeakSanitizer's check at exit attaches to the threads with ptrace, which the tracer
    // holds already; other runs check for leaks.
    if (kLeakCheckAtExit) program.SetEnvironment("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    program.Start(relay_peer.Url());
    ASSERT_EQ(program.Wait(), 0) << program.LogText();
    ASSERT_TRUE(program.Logged("main: session with endpoint " + sam_peer.Url() +
                               " succeeded: false cause: 5"))
        << program.LogText();
    EXPECT_EQ(daemon.Calls().size(), 1u) << program.LogText();
    // Confined in this very run, with Landlock unless the kernel has none.
    const std::string log = program.LogText();
    EXPECT_NE(log.find("Sandbox in force: no new privileges, not dumpable, "), std::string::npos)
        << log;
    EXPECT_TRUE(TraceHas(trace, "seccomp(SECCOMP_SET_MODE_FILTER")) << log;
    if (log.find("Landlock: the kernel has none") == std::string::npos) {
      EXPECT_TRUE(TraceHas(trace, "landlock_restrict_self(")) << log;
    }
    EXPECT_EQ(RefusedCalls(trace), std::vector<std::string>{});
  }
}

// The values gdb printed ("$1 = -1" ...), in order.
std::vector<std::string> PrintedValues(const std::string& output) {
  std::vector<std::string> values;
  const std::regex printed(R"(^\$\d+ = (.*)$)");
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, printed)) values.push_back(m[1].str());
  }
  return values;
}

// The running program, taken over the way an exploit would: calls injected with gdb into
// the process while it serves a page. Its own file opens; a key in HOME, a file written
// beside it and running another program are refused.
TEST_F(SandboxTest, CallsInjectedIntoTheRunningProgramAreRefused) {
  PcscdFixture pcscd;
  WsScript page;
  page.Recv().SendText(wire::RelayState("CONNECTED")).RecvUntil("STATE").WaitClose(30);
  WsPeer relay_peer(page, TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url());
  ASSERT_GE(WaitForMessage(relay_peer, "NO_CARD"), 0) << program.LogText();
  const std::filesystem::path home = program.DataDir().parent_path().parent_path();
  std::filesystem::create_directories(home / ".ssh");
  WriteFile(home / ".ssh" / "id_ed25519", "secret key");
  const std::string errno_value = "print *((int*(*)(void))__errno_location)()";
  const std::vector<std::string> commands = {
      "print (int)open(\"" + (program.DataDir() / "log.txt").string() + "\", 0)",
      "print (int)open(\"" + (home / ".ssh" / "id_ed25519").string() + "\", 0)",
      errno_value,
      "print (int)open(\"" + (home / ".bashrc").string() + "\", 01101, 0600)",
      errno_value,  // O_WRONLY|O_CREAT|O_TRUNC
      "print (int)execve(\"/bin/true\", 0, 0)",
      errno_value,
  };
  std::vector<std::string> argv = {"gdb", "-batch", "-nx", "-p", std::to_string(program.pid())};
  for (const std::string& command : commands) argv.insert(argv.end(), {"-ex", command});
  TempDir out;
  Process::Options options;
  options.output_path = (out.path() / "gdb.txt").string();
  Process gdb = Process::Start(argv, options);
  ASSERT_EQ(gdb.WaitFor(std::chrono::seconds(60)), 0);
  const std::string output = ReadFile(out.path() / "gdb.txt");
  const std::vector<std::string> values = PrintedValues(output);
  ASSERT_EQ(values.size(), 7u) << output;
  EXPECT_NE(values[0], "-1") << "the injection itself failed:\n" << output;
  EXPECT_EQ(values[1], "-1");
  EXPECT_EQ(values[2], std::to_string(EACCES));
  EXPECT_EQ(values[3], "-1");
  EXPECT_EQ(values[4], std::to_string(EACCES));
  EXPECT_EQ(values[5], "-1");
  EXPECT_EQ(values[6], std::to_string(EPERM));
  EXPECT_FALSE(std::filesystem::exists(home / ".bashrc"));
}

}  // namespace
}  // namespace kartozweb::testing
