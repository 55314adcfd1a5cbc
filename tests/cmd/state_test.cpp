/*
 * Checks how the program's stored identifier is generated, encoded, read back and replaced.
 * readState() takes no path, so the fixture points XDG_DATA_DIR at a temporary directory and the
 * tests put something at file_ before they call it. They then compare the returned identifier, the
 * file itself and the captured log. Three outcomes are kept apart: undecodable content is
 * regenerated and rewritten with one log line, decodable content is used and left alone in
 * silence, and an unusable path gives an empty identifier with one log line and no write.
 */
#include "cmd/kartozweb/state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cmd/kartozweb/file_io.hpp"
#include "logging/capture.hpp"
#include "tests/cmd/env.hpp"
#include "tests/support/process.hpp"

namespace kartozweb::app {
namespace {

namespace fs = std::filesystem;

// Fits generated identifiers only. One read from a file is returned as it stands, so "not hex at
// all" is a valid result of readState().
const std::regex kId("[0-9a-f]{32}");

struct FileInfo {
  unsigned mode = 0;
  timespec mtime{};
};

// The mask drops the file-type bits, so a private regular file compares equal to 0600. If stat
// fails, the zeroed struct yields mode 0 and time 0 after the recorded failure.
FileInfo InfoOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777u, st.st_mtim};
}

// Puts the modification time far in the past, so that any rewrite shows.
void Age(const fs::path& path) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StateTest, GeneratedIdentifiers) {
  const std::string a = generateUniqueID();
  const std::string b = generateUniqueID();
  EXPECT_TRUE(std::regex_match(a, kId)) << a;
  EXPECT_TRUE(std::regex_match(b, kId)) << b;
  EXPECT_NE(a, b);
}

TEST(StateTest, EncodedForm) {
  EXPECT_EQ(EncodeState({"0123456789abcdef0123456789abcdef"}),
            "{\"UniqueID\":\"0123456789abcdef0123456789abcdef\"}\n");
  // 13 bytes up to the opening quote of the value, 32 digits, the closing quote and brace, and the
  // newline: 13 + 32 + 2 + 1 = 48.
  EXPECT_EQ(EncodeState({"0123456789abcdef0123456789abcdef"}).size(), 48u);
}

class ReadStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Modes are compared below, so the mask must not depend on who runs the tests: 0666 & ~022 =
    // 0644. The mask belongs to the whole process, hence the restore in TearDown.
    old_mask_ = ::umask(022);
    env_.Set("XDG_DATA_DIR", tmp_.path().string());
    dir_ = tmp_.path() / "kartozweb";
    fs::create_directory(dir_);
    file_ = dir_ / "state.json";
  }
  void TearDown() override { ::umask(old_mask_); }

  testing::TempDir tmp_;
  test::EnvGuard env_;
  fs::path dir_, file_;
  logging::Capture log_;
  mode_t old_mask_ = 0;
};

TEST_F(ReadStateTest, RegeneratesWhatCannotBeDecoded) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string reason;                  // decoder message; empty: any
  } cases[] = {
      {"no file", std::nullopt, "unexpected end of JSON input"},
      {"empty", "", "unexpected end of JSON input"},
      {"garbage", "\x01\x02zz", ""},
      {"long garbage", std::string(300, 'x'), ""},
      {"cut short", R"({"UniqueID":"abc)", "unexpected end of JSON input"},
      {"wrong type", R"({"UniqueID":5})", ""},
      {"array", R"(["0123"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the 0600 file that the first case generates would keep its mode when the next
    // case writes over it, and the expected 0644 would not appear.
    fs::remove(file_);
    log_.Clear();
    if (c.content) testing::WriteFile(file_, *c.content);

    const std::string id = readState();
    EXPECT_TRUE(std::regex_match(id, kId)) << id;
    EXPECT_EQ(testing::ReadFile(file_), "{\"UniqueID\":\"" + id + "\"}\n");
    // A new file is private; an existing one keeps its mode.
    EXPECT_EQ(InfoOf(file_).mode, c.content ? 0644u : 0600u);
    const std::vector<std::string> lines = log_.Messages();
    ASSERT_EQ(lines.size(), 1u);
    if (!c.reason.empty()) {
      EXPECT_EQ(lines[0], "Failed to read state file: " + c.reason + "; regenerating");
    } else {
      EXPECT_TRUE(lines[0].starts_with("Failed to read state file: ")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("; regenerating")) << lines[0];
    }
  }
}

// Content that decodes but holds no identifier is not damage: "{}", null and "" give an empty
// identifier and are not regenerated. What follows the first complete value is ignored.
TEST_F(ReadStateTest, UsesWhatDecodesAndLeavesTheFileAlone) {
  const struct {
    const char* name;
    std::string content;
    std::string id;
  } cases[] = {
      {"as written", "{\"UniqueID\":\"0123456789abcdef0123456789abcdef\"}\n",
       "0123456789abcdef0123456789abcdef"},
      {"lower-case key", R"({"uniqueid":"abc"})", "abc"},
      {"extra keys", R"({"Other":[1,2],"UniqueID":"not hex at all","more":null})",
       "not hex at all"},
      {"empty object", "{}", ""},
      {"null identifier", R"({"UniqueID":null})", ""},
      {"empty identifier", R"({"UniqueID":""})", ""},
      {"null", "null", ""},
      {"garbage after the object", R"({"UniqueID":"abc"} trailing ]] garbage)", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    testing::WriteFile(file_, c.content);
    // Must come after the write, which sets the time to now. Comparing bytes alone would miss a
    // rewrite with the same content.
    Age(file_);
    EXPECT_EQ(readState(), c.id);
    EXPECT_EQ(testing::ReadFile(file_), c.content);
    EXPECT_EQ(InfoOf(file_).mtime.tv_sec, 1000000000);
    EXPECT_TRUE(log_.Messages().empty());
  }
}

TEST_F(ReadStateTest, SecondRunKeepsTheIdentifier) {
  const std::string first = readState();
  // Without this, two empty identifiers would satisfy the comparison below.
  ASSERT_TRUE(std::regex_match(first, kId)) << first;
  const std::string bytes = testing::ReadFile(file_);
  Age(file_);
  log_.Clear();

  EXPECT_EQ(readState(), first);
  EXPECT_EQ(testing::ReadFile(file_), bytes);
  const FileInfo info = InfoOf(file_);
  EXPECT_EQ(info.mtime.tv_sec, 1000000000);
  EXPECT_EQ(info.mode, 0600u);
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(ReadStateTest, UnusableFileOrDirectoryGivesAnEmptyIdentifier) {
  fs::create_directory(file_);
  EXPECT_EQ(readState(), "");
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"Failed to open state file: open " + file_.string() +
                                     ": Is a directory; using empty state"});

  log_.Clear();
  const fs::path blocker = tmp_.path() / "file";
  testing::WriteFile(blocker, "");
  env_.Set("XDG_DATA_DIR", blocker.string());
  EXPECT_EQ(readState(), "");
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"Failed to get data dir: mkdir " + blocker.string() +
                                     ": Not a directory; using empty state"});
}

// What sits at the path is not a regular file of our own: the run gets an empty identifier
// and nothing is written anywhere. A symbolic link is never followed, since the file is
// rewritten when it does not decode and that would land on the link's target.
TEST_F(ReadStateTest, WhatIsNoRegularFileIsNeitherFollowedNorWaitedFor) {
  // Lies beside the data directory, not in it, so a change to it can only come through the link.
  const fs::path target = tmp_.path() / "precious.txt";
  const std::string precious = "the user's own file, not JSON\n";
  // The system's text for ELOOP, which open() with O_NOFOLLOW returns even for a single link; no
  // real loop is needed.
  const std::string loop = "Too many levels of symbolic links";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a symbolic link to a file that does not decode",
       [&] {
         testing::WriteFile(target, precious);
         fs::create_symlink(target, file_);
       },
       loop},
      {"a symbolic link to a state that decodes",
       [&] {
         testing::WriteFile(target, R"({"UniqueID":"abc"})");
         fs::create_symlink(target, file_);
       },
       loop},
      {"a dangling symbolic link", [&] { fs::create_symlink(target, file_); }, loop},
      {"a symbolic link to an endless device", [&] { fs::create_symlink("/dev/zero", file_); },
       loop},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not what it points to, so the target needs its own removal. The
    // dangling case depends on that.
    fs::remove(file_);
    fs::remove(target);
    log_.Clear();
    c.make();
    // Empty stands for "no target", which works because no case writes an empty one.
    const std::string before = fs::exists(target) ? testing::ReadFile(target) : "";

    EXPECT_EQ(readState(), "");
    EXPECT_EQ(log_.Messages(),
              std::vector<std::string>{"Failed to open state file: open " + file_.string() + ": " +
                                       c.reason + "; using empty state"});
    if (before.empty()) {
      EXPECT_FALSE(fs::exists(target)) << "the link's target was created";
    } else {
      EXPECT_EQ(testing::ReadFile(target), before) << "the link's target was written";
    }
  }
}

TEST_F(ReadStateTest, AFileOverTheSizeLimitIsRegenerated) {
  const std::string valid = R"({"UniqueID":"abc"})";
  // The padding brings the file to exactly one byte over the limit: 18 bytes of JSON and 1048559
  // spaces make 1048577. The JSON at the front would decode, so the size alone causes the
  // regeneration.
  testing::WriteFile(file_, valid + std::string(kMaxFileSize + 1 - valid.size(), ' '));
  const std::string id = readState();
  EXPECT_TRUE(std::regex_match(id, kId)) << id;
  EXPECT_EQ(testing::ReadFile(file_), "{\"UniqueID\":\"" + id + "\"}\n");
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"Failed to read state file: read " + file_.string() +
                                     ": more than 1048576 bytes; regenerating"});
}

}  // namespace
}  // namespace kartozweb::app
