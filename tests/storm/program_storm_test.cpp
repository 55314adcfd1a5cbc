// Seeded message storms against the running program: from the relay (runs that go on
// through valid messages and must end with the right line at the first fault) and from SAM
// servers (many sessions in one run, every answer and every session result checked by the
// peer). The program's memory after the storm is compared with its memory early on.
#include <gtest/gtest.h>

#include "tests/e2e/program.hpp"
#include "tests/storm/storm_peer.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

// The same rule as card_answer in storm_gen.py: the first eight bytes reversed, then 90 00.
Bytes CardAnswer(const Bytes& command) {
  Bytes answer(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min<std::size_t>(8, command.size())));
  std::reverse(answer.begin(), answer.end());
  answer.push_back(0x90);
  answer.push_back(0x00);
  return answer;
}

// The loop's last line before "Quitting". The page channel's reader goes on after a read
// failure and may log that failure once more in between, so only the loop's lines count.
std::string LineBeforeQuitting(const Program& program) {
  auto lines = program.LogMessages();
  const std::string quitting = "Quitting (pid = " + std::to_string(program.pid()) + ")";
  auto at = std::find(lines.begin(), lines.end(), quitting);
  if (at == lines.end()) return "(no Quitting line)";
  while (at != lines.begin()) {
    --at;
    if (at->starts_with("main: ")) return *at;
  }
  return "(no line of the loop)";
}

// The session that failed first, by the peer's account; -1 when none did.
std::int64_t FirstFailedSession(const boost::json::object& summary) {
  for (const auto& failure : summary.at("failures").as_array()) {
    if (const auto* session = failure.as_object().if_contains("session"))
      return session->to_number<std::int64_t>();
  }
  return -1;
}

// The program's log lines of one session (the relay numbers sessions from 1), for failures.
std::string SessionLog(const Program& program, std::int64_t session) {
  if (session < 0) return {};
  const std::string start = "main: starting sdk session; endpoint: ";
  const std::string path = "/s/" + std::to_string(session) + " ";
  std::string out;
  bool inside = false;
  for (const std::string& line : program.LogMessages()) {
    if (line.starts_with(start)) inside = line.find(path) != std::string::npos;
    if (inside) out += line.substr(0, 300) + "\n";
  }
  return "log of session " + std::to_string(session) + ":\n" + out;
}

class ProgramStorm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TlsFiles::Get(); }
};

TEST_F(ProgramStorm, RelayRunsGoOnThroughValidMessagesAndQuitAtTheFirstFault) {
  const std::uint64_t seed = StormSeed();
  SCOPED_TRACE("storm seed " + std::to_string(seed) + " (KARTOZWEB_STORM_SEED)");
  PcscdFixture pcscd;
  StormPeer peer("relay", seed, {"--runs", "60"});
  const auto expected = peer.Expected();
  for (std::size_t run = 0; run < expected.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Program program(pcscd.SocketPath());
    program.Start(peer.RelayUrl());
    ASSERT_EQ(program.Wait(60s), 0) << program.LogText();
    EXPECT_EQ(LineBeforeQuitting(program), std::string(expected[run].at("line").as_string()))
        << program.LogText();
  }
  ASSERT_EQ(peer.WaitExit(30s), 0) << peer.Log();
  auto summary = peer.Summary();
  EXPECT_EQ(summary["failure_count"], 0) << Describe(summary);
  std::cout << Describe(summary) << "\n";
}

TEST_F(ProgramStorm, SamServerMessagesAreEachAnsweredAsTheRulesSay) {
  const std::uint64_t seed = StormSeed();
  SCOPED_TRACE("storm seed " + std::to_string(seed) + " (KARTOZWEB_STORM_SEED)");
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  card.SetHandler(CardAnswer);
  ASSERT_TRUE(card.Insert());
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  StormPeer peer("sam", seed,
                 {"--count", std::to_string(StormMessages(10000)), "--pid-file", pid_file.string(),
                  "--reader", pcscd.ReaderName()});
  Program program(pcscd.SocketPath());
  program.Start(peer.RelayUrl());
  WriteFile(pid_file, std::to_string(program.pid()));
  ASSERT_EQ(program.Wait(600s), 0) << program.LogText().substr(0, 20000);
  EXPECT_EQ(LineBeforeQuitting(program), "main: remote party disconnected");
  ASSERT_EQ(peer.WaitExit(30s), 0) << peer.Log();

  auto summary = peer.Summary();
  std::cout << Describe(summary) << "\n  sessions " << summary["sessions"] << ", "
            << summary["seconds"] << " s, VmRSS KiB " << summary["rss_kib"] << "\n";
  EXPECT_EQ(summary["failure_count"], 0) << Describe(summary) << "\n"
                                         << SessionLog(program, FirstFailedSession(summary));
  const auto& rss = summary["rss_kib"].as_object();
  ASSERT_TRUE(rss.contains("early") && rss.contains("late")) << summary["rss_kib"];
  const std::int64_t early = rss.at("early").to_number<std::int64_t>();
  const std::int64_t late = rss.at("late").to_number<std::int64_t>();
  // Bounded memory: whatever the sessions leave behind must not pile up with their number.
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(late, early * 3 / 2)
        << "VmRSS early " << early << " KiB, after the storm " << late << " KiB";
  }
}

}  // namespace
}  // namespace kartozweb::testing
