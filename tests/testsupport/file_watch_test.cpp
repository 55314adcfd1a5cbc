// The waits the fixtures use for their peers' files and ends. A wait that missed its event
// would only show as a test running into its ctest time limit: the limits given here are
// far beyond it, so a missed wake-up fails instead of passing late.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "tests/support/file_watch.hpp"
#include "tests/support/process.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kForever = std::chrono::hours(24);

TEST(WaitForFiles, WakesWhenAFileIsRenamedIntoPlace) {
  TempDir dir;
  const auto ready = dir.path() / "ready";
  // A child writes the file under another name and renames it, as the peers do.
  Process writer =
      Process::Start({"sh", "-c", "echo 1 > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 600",
                      "sh", ready.string()});
  EXPECT_TRUE(WaitForFiles(
      dir.path(), kForever, [&] { return std::filesystem::exists(ready); }, writer.pid()));
  EXPECT_EQ(ReadFile(ready), "1\n");
}

TEST(WaitForFiles, WakesOnEachAppendedLine) {
  TempDir dir;
  const auto log = dir.path() / "log";
  Process writer =
      Process::Start({"sh", "-c", "for i in 1 2 3; do echo line$i >> \"$1\"; done; exec sleep 600",
                      "sh", log.string()});
  EXPECT_TRUE(WaitForFiles(
      dir.path(), kForever, [&] { return ReadFile(log).find("line3\n") != std::string::npos; },
      writer.pid()));
}

TEST(WaitForFiles, GivesUpOnceTheWriterHasEnded) {
  TempDir dir;
  Process writer =
      Process::Start({"sh", "-c", "echo nothing > \"$1\"", "sh", (dir.path() / "out").string()});
  int looks = 0;
  EXPECT_FALSE(WaitForFiles(
      dir.path(), kForever, [&] { return ++looks, false; }, writer.pid()));
  EXPECT_GE(looks, 2) << "the condition is looked at again after the writer's end";
  EXPECT_EQ(writer.WaitFor(0ms), 0) << "the child is left for its owner to reap";
}

TEST(WaitForFiles, GivesUpAtTheTimeoutWhenNothingChanges) {
  TempDir dir;
  EXPECT_FALSE(WaitForFiles(dir.path(), 50ms, [] { return false; }));
  EXPECT_THROW(WaitForFiles(dir.path() / "missing", 50ms, [] { return true; }), std::runtime_error);
}

TEST(ProcessWait, ReturnsTheStatusOnceTheChildEnds) {
  Process child =
      Process::Start({"sh", "-c", "read line; exit 3"});  // stdin is /dev/null: ends at once
  EXPECT_EQ(child.WaitFor(kForever), 3);
  Process sleeper = Process::Start({"sleep", "600"});
  EXPECT_EQ(sleeper.WaitFor(0ms), -1);
  EXPECT_EQ(sleeper.WaitFor(20ms), -1);
  sleeper.Signal(SIGTERM);
  EXPECT_EQ(sleeper.WaitFor(kForever), 128 + SIGTERM);
}

}  // namespace
}  // namespace kartozweb::testing
