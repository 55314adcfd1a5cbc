// One run of the built program serving a thousand SAM sessions in a row for a page, while
// its log rotates several times: nothing may pile up between sessions (descriptors,
// memory, threads), no answer may go astray and no log line may be cut or lost.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "tests/e2e/program.hpp"
#include "tests/soak/log_check.hpp"
#include "tests/soak/soak_peers.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 1000;
// The page channel takes messages of up to 10240 bytes, and the request around the
// endpoint needs about a hundred. Two log lines per session carry the endpoint, so the run
// writes about 20 MB: six or seven rotations of the 3 MiB log, one more than the backups kept.
constexpr std::size_t kEndpointLength = 10000;
constexpr std::uint64_t kLogMaxSize = 3145728;
constexpr std::size_t kMaxBackups = 5;
// Samples are compared from this session on, once every lazily made thing exists.
constexpr int kWarmSession = 10;

// SELECT answers with its data pending (61 04) and wants GET RESPONSE's exact length
// (6C 04); READ BINARY gives its offset back; READ RECORD a fixed record.
Bytes SoakCard(const Bytes& command) {
  if (command == Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}) return {0x61, 0x04};
  if (command == Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}) return {0x6C, 0x04};
  if (command == Bytes{0x00, 0xC0, 0x00, 0x00, 0x04}) return {0x01, 0x02, 0x03, 0x04, 0x90, 0x00};
  if (command.size() == 5 && command[0] == 0x00 && command[1] == 0xB0)
    return {command[2], command[3], 0x90, 0x00};
  if (command == Bytes{0x00, 0xB2, 0x01, 0x0C, 0x00})
    return {0x5A, 0x04, 0x12, 0x34, 0x56, 0x78, 0x90, 0x00};
  return {0x6D, 0x00};
}

// The program's data directory, from the environment it was started with.
std::filesystem::path DataDirOf(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with("XDG_DATA_DIR="))
      return std::filesystem::path(entry.substr(13)) / "kartozweb";
  }
  return {};
}

// Processes in process group `pgid` (the program leads a group of its own, so anything it
// started and left behind would still be in it).
std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (fields >> state >> ppid >> pgrp && pgrp == pgid) members.push_back(std::stoi(name));
  }
  return members;
}

const Sample* SessionSample(const RelayReport& report, int n) {
  return n >= 1 && static_cast<std::size_t>(n) <= report.sessions.size() ? &report.sessions[n - 1]
                                                                         : nullptr;
}

// Every backup name the relay saw between sessions, and those left at the end.
std::size_t Rotations(const RelayReport& report, const std::vector<std::string>& final_backups) {
  std::set<std::string> names(final_backups.begin(), final_backups.end());
  for (const Sample& s : report.sessions) names.insert(s.backups.begin(), s.backups.end());
  return names.size();
}

// The program's last log lines, each cut short: enough to see why a session failed.
std::string LogTail(const Program& program, std::size_t count = 12) {
  const std::vector<std::string> messages = program.LogMessages();
  std::string out;
  for (std::size_t i = messages.size() > count ? messages.size() - count : 0; i < messages.size();
       ++i) {
    out += messages[i].substr(0, 200) + "\n";
  }
  return out;
}

TEST(SoakTest, ThousandSessionsInOneRun) {
  TlsFiles::Get();
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  card.SetHandler(SoakCard);
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(card.WaitForControl(1, 0, 10s)) << "the service never powered the card up";

  TempDir dir;
  SamServer sam(pcscd.ReaderName(), dir.path());
  SoakRelay relay(sam.EndpointPrefix(), kEndpointLength, kSessions, dir.path());
  Program program(pcscd.SocketPath());
  const auto started = std::chrono::steady_clock::now();
  program.Start(relay.Url());
  const pid_t pid = program.pid();
  const std::filesystem::path data_dir = DataDirOf(pid);
  ASSERT_FALSE(data_dir.empty());
  relay.Tell(pid, data_dir);

  const int status = program.Wait(20min);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(status, 0) << relay.Log() << LogTail(program);
  EXPECT_TRUE(relay.WaitExit(30s)) << relay.Log();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(GroupMembers(pid), std::vector<pid_t>{}) << "left behind by the program";

  // Every answer the page got was the right one, for the right request.
  const RelayReport report = relay.Read();
  ASSERT_TRUE(report.baseline.has_value()) << relay.Log();
  ASSERT_EQ(report.sessions.size(), static_cast<std::size_t>(kSessions))
      << (report.sessions.empty() ? relay.Log() : report.sessions.back().why) << "\n"
      << LogTail(program);
  for (const Sample& s : report.sessions) ASSERT_TRUE(s.ok) << "session " << s.n << ": " << s.why;
  EXPECT_EQ(report.closed, std::optional<bool>(true)) << report.end_why;
  const SamServer::Tally tally = sam.Read();
  EXPECT_EQ(tally.ok, kSessions) << (tally.failures.empty() ? sam.Log() : tally.failures.front());

  // Nothing piles up from one session to the next.
  const Sample& warm = *SessionSample(report, kWarmSession);
  const Sample& last = *SessionSample(report, kSessions);
  EXPECT_EQ(last.fds, warm.fds) << "open descriptors after session " << kWarmSession << " and "
                                << kSessions;
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(std::abs(last.rss_kb - warm.rss_kb) * 10, warm.rss_kb)
        << "VmRSS after session " << kWarmSession << ": " << warm.rss_kb << " kB, after "
        << kSessions << ": " << last.rss_kb << " kB";
  }
  for (const Sample& s : report.sessions) {
    ASSERT_EQ(s.threads, report.baseline->threads) << "threads after session " << s.n;
  }

  // The log rotated under load and every kept line is whole, in order, up to the end.
  LogExpectations expect{sam.EndpointPrefix(), kEndpointLength, pcscd.ReaderName(), pid, kSessions,
                         kLogMaxSize};
  const LogReport log = CheckLogFiles(data_dir, expect);
  for (const std::string& problem : log.problems) ADD_FAILURE() << problem;
  const std::size_t rotations = Rotations(report, log.backups);
  EXPECT_LE(log.backups.size(), kMaxBackups);
  EXPECT_GT(rotations, kMaxBackups) << "the run must rotate past the backups kept";

  std::cout << "soak: " << kSessions << " sessions in " << seconds << " s\n"
            << "soak: open fds: baseline " << report.baseline->fds << ", after session "
            << kWarmSession << " " << warm.fds << ", after session " << kSessions << " " << last.fds
            << "\n"
            << "soak: VmRSS kB: baseline " << report.baseline->rss_kb << ", after session "
            << kWarmSession << " " << warm.rss_kb << ", after session " << kSessions << " "
            << last.rss_kb << "\n"
            << "soak: threads: idle baseline " << report.baseline->threads << ", between sessions "
            << warm.threads << "\n"
            << "soak: state notifications during the sessions: " << last.states << "\n"
            << "soak: log: " << rotations << " rotations, " << log.backups.size()
            << " backups kept, " << log.lines << " lines, " << log.bytes << " bytes, sessions "
            << log.first_session << " to " << log.last_session << " kept\n";
}

}  // namespace
}  // namespace kartozweb::testing
