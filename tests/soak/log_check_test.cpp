// The soak run's log check must notice what it is there to notice: a good log passes, and
// each kind of damage to it is reported.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/soak/log_check.hpp"
#include "tests/soak/soak_peers.hpp"
#include "tests/support/process.hpp"

namespace kartozweb::testing {
namespace {

using Files = std::map<std::string, std::string>;  // name in the data directory -> content

// Shared by every line, so the damage cases can build the exact text to search for from it.
const std::string kStamp = "2024/05/06 07:08:09.123456 ";
const std::string kPrefix = "wss://localhost:1/soak/";
const std::string kBackup = "log-2024-05-06T07-08-09.500.txt";
// The prefix has 23 characters and "1/" makes 25, which leaves 45 of padding: one full round of 36
// and then "abcdefghi". That is why endpoints here end in "ghi", which the "endpoint cut short"
// case searches for; another length or prefix would break it.
constexpr std::size_t kLength = 70;
constexpr long kPid = 42;

std::string Line(const std::string& message) { return kStamp + message + "\n"; }

std::string SessionLines(int n) {
  const std::string endpoint = SoakEndpoint(kPrefix, n, kLength);
  return Line("main: starting sdk session; endpoint: " + endpoint + " reader: R 00 00") +
         Line("main: finished sdk session; duration: 21.5ms") +
         Line("main: session with endpoint " + endpoint + " succeeded: true cause: 0");
}

// Three sessions; the rotation fell between the start and the end of session 2.
Files GoodLog() {
  // The cut falls just after the first newline, so the backup ends with session 2's start line and
  // log.txt opens with its other two lines.
  std::string s2 = SessionLines(2);
  const std::size_t split = s2.find('\n') + 1;
  return {
      {kBackup,
       Line("-----") + Line("Started (pid = 42): [kartozweb kartoz:wss://localhost:2/relay]") +
           Line("Support: version = 1.4.0, id = 0123456789abcdef0123456789abcdef, os = linux") +
           Line("main: remote party connected") + Line("main: local state changed:  -> READY") +
           SessionLines(1) + s2.substr(0, split)},
      {"log.txt", s2.substr(split) + SessionLines(3) + Line("main: remote party disconnected") +
                      Line("Quitting (pid = 42)")},
      {"state.json", "{}\n"},
  };
}

// The default limit of 1 MiB is far above these few lines, so size becomes a problem only when a
// caller passes a smaller one.
LogReport Check(const Files& files, std::uint64_t max_size = 1 << 20) {
  TempDir dir;
  for (const auto& [name, content] : files) WriteFile(dir.path() / name, content);
  // The values are positional and must follow the field order of LogExpectations; the 3 must stay
  // equal to GoodLog's last session.
  return CheckLogFiles(dir.path(), LogExpectations{kPrefix, kLength, "R 00 00", kPid, 3, max_size});
}

std::string Joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  return out;
}

TEST(LogCheckTest, AWholeLogPasses) {
  const LogReport report = Check(GoodLog());
  EXPECT_TRUE(report.problems.empty()) << Joined(report.problems);
  EXPECT_EQ(report.backups, std::vector<std::string>{kBackup});
  // Session 1 starts in the backup, so this holds only if the backup is read as well as log.txt.
  EXPECT_EQ(report.first_session, 1);
  EXPECT_EQ(report.last_session, 3);
}

TEST(LogCheckTest, EachKindOfDamageIsReported) {
  // Changes the first match only. The text must be present: otherwise find gives npos and
  // std::string::replace throws std::out_of_range.
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string name;
    std::function<void(Files&)> damage;
    std::string problem;  // part of the first problem reported
  };
  const Case cases[] = {
      {"last line cut", [](Files& f) { f["log.txt"].pop_back(); }, "ends inside a line"},
      {"endpoint cut short", [&](Files& f) { replace(f["log.txt"], "ghi reader", "gh reader"); },
       "no known line"},
      {"two lines run together",
       [&](Files& f) {
         // Removes the newline and the next stamp together, so session 2's result and session 3's
         // start form one line that still begins with a valid stamp.
         replace(f["log.txt"], "cause: 0\n" + kStamp + "main: starting", "cause: 0main: starting");
       },
       "no known line"},
      {"a line without its stamp",
       [&](Files& f) {
         replace(f["log.txt"], kStamp + "main: remote party d", "main: remote party d");
       },
       "no time stamp"},
      {"a session lost",
       [](Files& f) {
         std::string& live = f["log.txt"];
         const std::string s3 = SessionLines(3);
         // SessionLines gives the same text for the same number, so this finds and removes all
         // three lines of session 3.
         live.replace(live.find(s3), s3.size(), "");
       },
       "out of order"},
      {"the end lost",
       [](Files& f) {
         std::string& live = f["log.txt"];
         // Cuts at the start of a stamp, so the file still ends with a newline and only the
         // missing end is left to report.
         live.resize(live.find(kStamp + "main: remote party disconnected"));
       },
       "does not end with the last session"},
      {"an unknown line",
       [](Files& f) { f["log.txt"].insert(0, Line("sdk: failed to read message: eof")); },
       "no known line"},
      {"a stray log file", [](Files& f) { f["log-old.txt"] = "x\n"; }, "stray file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that damage does not add up.
    Files files = GoodLog();
    c.damage(files);
    const LogReport report = Check(files);
    ASSERT_FALSE(report.problems.empty());
    // Searches all the problems joined, since one kind of damage may bring several.
    EXPECT_NE(Joined(report.problems).find(c.problem), std::string::npos)
        << Joined(report.problems);
  }
  // Both files pass 200 bytes: each holds a whole session, whose two endpoints (140) and three
  // stamps (81) already make 221.
  const LogReport oversized = Check(GoodLog(), 200);
  EXPECT_NE(Joined(oversized.problems).find(" bytes"), std::string::npos)
      << Joined(oversized.problems);
}

}  // namespace
}  // namespace kartozweb::testing
