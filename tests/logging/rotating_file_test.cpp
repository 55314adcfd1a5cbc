#include "logging/rotating_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/threads.hpp"

namespace kartozweb::logging {
namespace {

using testing::ThreadsOfThisProcess;

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::regex kBackupName(R"(log-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.txt)");

// Restores the umask when a test changed it.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  // The umask belongs to the whole process, so a leftover one would change the file modes in later
  // tests.
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

struct Dir {
  TempDir tmp;
  std::string log = (tmp.path() / "log.txt").string();

  // Backups in name order, which is their time order.
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      const std::string name = entry.path().filename().string();
      if (fs::is_regular_file(entry.symlink_status()) && std::regex_match(name, kBackupName))
        out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// "line 00042 xxxx...\n", exactly `size` bytes long.
std::string Line(int n, std::size_t size) {
  // For n = 42, 100042 without its first digit gives 00042. This works for n from 0 to 99999.
  std::string line = "line " + std::to_string(100000 + n).substr(1) + " ";
  // The size must be at least 1, or size - 1 wraps round. Below 12 the label itself is cut:
  // Line(8, 2) is just "l" and the line end.
  line.resize(size - 1, 'x');
  line.push_back('\n');
  return line;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RotatingFileTest, BackupNameIsUtcWithMilliseconds) {
  // 2024-02-29 23:59:58.007 UTC
  EXPECT_EQ(RotatingFile::BackupName("/d/log.txt", 1709251198007),
            "/d/log-2024-02-29T23-59-58.007.txt");
  // The time goes before the extension, or at the end when there is none; the dot in the directory
  // name /a.b below does not count as one.
  EXPECT_EQ(RotatingFile::BackupName("log", 0), "log-1970-01-01T00-00-00.000");
  EXPECT_EQ(RotatingFile::BackupName("/a.b/log", 1000), "/a.b/log-1970-01-01T00-00-01.000");
}

TEST(RotatingFileTest, PassingTheDefaultLimitRotatesOnceAndLosesNothing) {
  Dir dir;
  std::string written;
  {
    RotatingFile file({dir.log});
    // 3145 lines make 3,145,000 bytes, still under the limit of 3,145,728. The next would make
    // 3,146,000, so it rotates: the backup holds 3145 lines and the live file one.
    for (int i = 0; written.size() <= 3145728; ++i) {
      const std::string line = Line(i, 1000);
      file.Write(line);
      written += line;
    }
  }
  const std::vector<fs::path> backups = dir.Backups();
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = ReadFile(backups[0]);
  const std::string live = ReadFile(dir.log);
  EXPECT_LE(backup.size(), 3145728u);
  EXPECT_GT(backup.size(), 3145728u - 1000);
  EXPECT_EQ(backup + live, written);
}

TEST(RotatingFileTest, RotatesExactlyWhenTheLineWouldPassTheLimit) {
  struct Case {
    std::size_t before;  // bytes written in this run before the line
    std::size_t line;
    bool rotates;
  };
  // The limit is 100: 60 + 40 just fits, 60 + 41 does not, and a line of 100 may fill an empty
  // file.
  const Case cases[] = {{60, 40, false}, {60, 41, true}, {0, 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + "+" + std::to_string(c.line));
    Dir dir;
    {
      RotatingFile file({dir.log, 100, 5});
      if (c.before > 0) file.Write(Line(0, c.before));
      file.Write(Line(1, c.line));
    }
    EXPECT_EQ(dir.Backups().size(), c.rotates ? 1u : 0u);
    EXPECT_EQ(ReadFile(dir.log).size(), c.rotates ? c.line : c.before + c.line);
  }
}

TEST(RotatingFileTest, FirstOpenAppendsOrRotatesWhenTheFirstLineReachesTheLimit) {
  struct Case {
    std::size_t existing;
    std::size_t line;
    bool rotates;
  };
  // At first open "reaching" the limit is enough; later only passing it.
  const Case cases[] = {{59, 40, false}, {60, 40, true}, {99, 2, true}};
  // 59 + 40 is 99 and is appended. 60 + 40 reaches 100 and rotates here, though the same sum is
  // appended later in a run.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.existing) + "+" + std::to_string(c.line));
    Dir dir;
    const std::string old = Line(7, c.existing);
    WriteFile(dir.log, old);
    {
      RotatingFile file({dir.log, 100, 5});
      file.Write(Line(8, c.line));
    }
    const std::vector<fs::path> backups = dir.Backups();
    if (c.rotates) {
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_EQ(ReadFile(backups[0]), old);
      EXPECT_EQ(ReadFile(dir.log), Line(8, c.line));
    } else {
      EXPECT_TRUE(backups.empty());
      EXPECT_EQ(ReadFile(dir.log), old + Line(8, c.line));
    }
  }
}

TEST(RotatingFileTest, DropsOnlyALineLongerThanTheLimit) {
  Dir dir;
  {
    RotatingFile file({dir.log, 100, 5});
    file.Write(Line(1, 101));
    file.Write(Line(2, 100));
    file.Write(Line(3, 10));
  }
  // The 100-byte line filled a file of its own; the next line rotated it away.
  const std::vector<fs::path> backups = dir.Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(backups[0]), Line(2, 100));
  EXPECT_EQ(ReadFile(dir.log), Line(3, 10));
}

TEST(RotatingFileTest, KeepsTheFiveNewestBackupsByNameAndLeavesOtherFilesAlone) {
  Dir dir;
  const fs::path& d = dir.tmp.path();
  // Older by name, although written last: names decide, not modification times.
  const std::vector<std::string> old_backups = {"log-2001-01-01T00-00-00.000.txt",
                                                "log-2001-01-01T00-00-00.001.txt"};
  const std::vector<std::string> unrelated = {
      "notes.txt",         "log-2001-01-01T00-00-00.000.txt.gz", "log-2001-01-01T00-00-00.txt",
      "log-yesterday.txt", "other-2001-01-01T00-00-00.000.txt",  "log.txt.bak"};
  for (const std::string& name : unrelated) WriteFile(d / name, "keep");
  fs::create_directory(d / "log-2000-01-01T00-00-00.000.txt");
  // Named like the oldest backup, but a link: not a file the writer made.
  fs::create_symlink(d / "notes.txt", d / "log-1999-01-01T00-00-00.000.txt");
  for (const std::string& name : old_backups) WriteFile(d / name, "old");

  {
    RotatingFile file({dir.log, 100, 5});
    for (int i = 0; i < 7; ++i) file.Write(Line(i, 80));  // six rotations
  }
  const std::vector<fs::path> backups = dir.Backups();
  ASSERT_EQ(backups.size(), 5u);
  // The first rotation's backup (line 0) and the old ones went; lines 1..5 remain in order.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ReadFile(backups[static_cast<std::size_t>(i)]), Line(i + 1, 80));
  EXPECT_EQ(ReadFile(dir.log), Line(6, 80));
  for (const std::string& name : unrelated) EXPECT_EQ(ReadFile(d / name), "keep") << name;
  EXPECT_TRUE(fs::is_directory(d / "log-2000-01-01T00-00-00.000.txt"));
  EXPECT_TRUE(fs::is_symlink(d / "log-1999-01-01T00-00-00.000.txt"));
}

TEST(RotatingFileTest, FirstOpenTrimsBackupsLeftByEarlierRuns) {
  Dir dir;
  for (int i = 0; i < 8; ++i) {
    WriteFile(dir.tmp.path() / ("log-2001-01-01T00-00-0" + std::to_string(i) + ".000.txt"), "old");
  }
  { RotatingFile({dir.log, 100, 5}).Write("x\n"); }
  // There was no live file to rotate, so the trimming comes from the first open alone. Of the
  // names 0 to 7 the three oldest go, which leaves 3 in front.
  const std::vector<fs::path> backups = dir.Backups();
  ASSERT_EQ(backups.size(), 5u);
  EXPECT_EQ(backups.front().filename(), "log-2001-01-01T00-00-03.000.txt");
}

// A writer that takes over from one of the same run leaves the backups alone when it opens
// the file (the first one trimmed them); its own rotations still trim them.
TEST(RotatingFileTest, AWriterTakingOverInTheSameRunTrimsOnlyAfterItsRotations) {
  Dir dir;
  for (int i = 0; i < 8; ++i) {
    WriteFile(dir.tmp.path() / ("log-2001-01-01T00-00-0" + std::to_string(i) + ".000.txt"), "old");
  }
  RotatingFile::Options options{dir.log, 100, 5};
  options.clean_up_at_open = false;
  // Each writer is gone, and with it any clean-up it ran, before the backups are counted.
  { RotatingFile(options).Write(Line(0, 80)); }
  EXPECT_EQ(dir.Backups().size(), 8u);
  { RotatingFile(options).Write(Line(1, 80)); }  // 80 + 80 bytes: rotates at the open
  const std::vector<fs::path> backups = dir.Backups();
  ASSERT_EQ(backups.size(), 5u);
  EXPECT_EQ(ReadFile(backups.back()), Line(0, 80));
  EXPECT_EQ(ReadFile(dir.log), Line(1, 80));
}

// Waits, within a bound, until the process is back to `threads` threads.
bool ThreadsFallTo(std::size_t threads) {
  for (int i = 0; i < 2000 && ThreadsOfThisProcess() != threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ThreadsOfThisProcess() == threads;
}

// The clean-up thread exists only while it cleans: a writer between rotations has none, and
// each rotation's clean-up still runs.
TEST(RotatingFileTest, TheCleanUpThreadEndsWithItsWork) {
  Dir dir;
  for (int i = 0; i < 8; ++i)
    WriteFile(dir.tmp.path() / ("log-2001-01-01T00-00-0" + std::to_string(i) + ".000.txt"), "old");
  const std::size_t before = ThreadsOfThisProcess();
  RotatingFile file({dir.log, 100, 5});
  file.Write(Line(0, 80));  // the first open's clean-up
  ASSERT_TRUE(ThreadsFallTo(before));
  EXPECT_EQ(dir.Backups().size(), 5u);
  for (int round = 1; round <= 3; ++round) {
    file.Write(Line(round, 80));  // one rotation, one clean-up each
    ASSERT_TRUE(ThreadsFallTo(before)) << "round " << round;
    const std::vector<fs::path> backups = dir.Backups();
    ASSERT_EQ(backups.size(), 5u);
    EXPECT_EQ(ReadFile(backups.back()), Line(round - 1, 80));
  }
}

TEST(RotatingFileTest, NewFilePermissions) {
  struct Case {
    mode_t umask;
    unsigned old_mode;  // 0: no file before the first line
    unsigned expected;
  };
  const Case cases[] = {
      {022, 0, 0644},                        // created: 0644 minus the umask
      {077, 0, 0600},    {022, 0600, 0600},  // rotated: the old file's bits, whatever the umask
      {077, 0644, 0644}, {022, 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.old_mode));
    UmaskGuard mask(c.umask);
    Dir dir;
    if (c.old_mode != 0) {
      WriteFile(dir.log, Line(0, 90));
      fs::permissions(dir.log, static_cast<fs::perms>(c.old_mode));
    }
    {
      RotatingFile file({dir.log, 100, 5});
      file.Write(Line(1, 20));
    }
    EXPECT_EQ(dir.Backups().size(), c.old_mode != 0 ? 1u : 0u);
    EXPECT_EQ(ModeOf(dir.log), c.expected);
  }
}

TEST(RotatingFileTest, AFailedWriteLosesTheLineAndTheNextLineTriesAgain) {
  TempDir tmp;
  const fs::path missing = tmp.path() / "not-yet";
  RotatingFile file({(missing / "log.txt").string(), 100, 5});
  file.Write("lost\n");
  EXPECT_FALSE(fs::exists(missing));
  fs::create_directory(missing);
  // The same object must recover once the directory is there; it keeps no lasting failure from the
  // first line.
  file.Write("kept\n");
  EXPECT_EQ(ReadFile(missing / "log.txt"), "kept\n");
}

// A live file that is no regular file of our own loses the line at once: a FIFO without a
// reader would block the open, one with a reader would take the log away, a device would
// swallow it, and a symbolic link would have lines from outside appended to its target.
// Nothing is created or written anywhere, and nothing is moved aside.
TEST(RotatingFileTest, ALiveFileThatIsNoRegularFileLosesTheLine) {
  const struct {
    const char* name;
    std::function<void(const Dir&, const fs::path& target)> make;
  } cases[] = {
      {"a FIFO",
       [](const Dir& d, const fs::path&) { ASSERT_EQ(::mkfifo(d.log.c_str(), 0600), 0); }},
      {"a directory", [](const Dir& d, const fs::path&) { fs::create_directory(d.log); }},
      {"a symbolic link to a regular file",
       [](const Dir& d, const fs::path& target) {
         WriteFile(target, "precious\n");
         fs::create_symlink(target, d.log);
       }},
      {"a dangling symbolic link",
       [](const Dir& d, const fs::path& target) { fs::create_symlink(target, d.log); }},
      {"a symbolic link to a device",
       [](const Dir& d, const fs::path&) { fs::create_symlink("/dev/null", d.log); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "precious.txt";
    c.make(dir, target);
    const auto type = fs::symlink_status(dir.log).type();
    {
      RotatingFile file({dir.log, 1000, 5});
      file.Write("lost\n");
      file.Write("lost too\n");
    }
    EXPECT_EQ(fs::symlink_status(dir.log).type(), type);
    EXPECT_TRUE(dir.Backups().empty());
    if (fs::exists(target)) {
      EXPECT_EQ(ReadFile(target), "precious\n");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()),
              c.name == std::string("a symbolic link to a regular file") ? 1 : 0);
  }
}

// A file size limit makes write() stop part-way through a line, as a full disk does.
TEST(RotatingFileTest, ALineCutShortByAFullDiskIsLostWholeAndTheNextStartsClean) {
  Dir dir;
  RotatingFile file({dir.log, 1000, 5});
  file.Write("first\n");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Past the limit the kernel sends SIGXFSZ, whose default action ends the process; when it is
  // ignored, write() fails with EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  file.Write("second line\n");  // 4 bytes fit, then EFBIG
  // Restored before the contents are checked, as the limit holds for every file this process
  // writes, the test's own output included.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
  file.Write("third\n");
  // The 4 bytes "seco" that reached the file must be gone again, or "third" would be joined to
  // them.
  EXPECT_EQ(ReadFile(dir.log), "first\nthird\n");
}

TEST(RotatingFileTest, ConcurrentWritersLoseAndSplitNoLine) {
  Dir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  {
    // 1600 lines of 30 to 79 bytes make 87,200 bytes, so at least 87 rotations happen. The backup
    // limit lies far above that, because trimming would look like lost lines.
    RotatingFile file({dir.log, 1000, 100000});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        // The numbers run from 0 to 1599 without overlap; thread 2, for example, writes 800 to
        // 1199.
        for (int i = 0; i < kLines; ++i) file.Write(Line(t * kLines + i, 30 + i % 50));
      });
    }
    for (std::thread& th : threads) th.join();
  }
  std::vector<fs::path> files = dir.Backups();
  files.push_back(dir.log);
  std::map<int, int> seen;
  for (const fs::path& path : files) {
    const std::string text = ReadFile(path);
    EXPECT_LE(text.size(), 1000u);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const int n = std::stoi(text.substr(at + 5, 5));
      // Building the line again from its number and length also finds bytes of another line mixed
      // into it, which counting alone would miss.
      EXPECT_EQ(text.substr(at, end + 1 - at), Line(n, end + 1 - at));
      ++seen[n];
      at = end + 1;
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& [n, count] : seen) EXPECT_EQ(count, 1) << "line " << n;
}

}  // namespace
}  // namespace kartozweb::logging
