#include "cmd/kartozweb/dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/cmd/env.hpp"
#include "tests/support/process.hpp"

namespace kartozweb::app {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DirsTest, CleanPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b///", "a/b"},
      {"./a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"a/../../b", "../b"},
      {"/a/./../../b/", "/b"},
      {"..a/.b./...", "..a/.b./..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << "\"" << c.in << "\"";
}

TEST(DirsTest, JoinPathSkipsEmptyParts) {
  EXPECT_EQ(JoinPath({"", ".config/"}), ".config");
  EXPECT_EQ(JoinPath({"/home/u/", ".local/share/", "kartozweb"}), "/home/u/.local/share/kartozweb");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

class GetDirTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }

  testing::TempDir tmp_;
  test::EnvGuard env_;
  mode_t old_mask_ = 0;
};

TEST_F(GetDirTest, ResolvesAndCreatesWithMode0700) {
  const std::string root = tmp_.path().string();
  const struct {
    const char* name;
    std::optional<std::string> xdg_config, xdg_data, home;
    std::string config_dir, data_dir;
  } cases[] = {
      {"XDG set: the base itself", root + "/cfg", root + "/data", root + "/home",
       root + "/cfg/kartozweb", root + "/data/kartozweb"},
      {"XDG empty: under HOME", "", "", root + "/home", root + "/home/.config/kartozweb",
       root + "/home/.local/share/kartozweb"},
      {"XDG unset: under HOME", std::nullopt, std::nullopt, root + "/h2//",
       root + "/h2/.config/kartozweb", root + "/h2/.local/share/kartozweb"},
      {"uncleaned XDG", root + "//x/./y/../cfg2/", root + "/x/data2//", std::nullopt,
       root + "/x/cfg2/kartozweb", root + "/x/data2/kartozweb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("XDG_CONFIG_DIR", c.xdg_config);
    env_.Set("XDG_DATA_DIR", c.xdg_data);
    env_.Set("HOME", c.home);
    auto config_dir = getConfigDir();
    auto data_dir = getDataDir();
    ASSERT_TRUE(config_dir) << config_dir.error();
    ASSERT_TRUE(data_dir) << data_dir.error();
    EXPECT_EQ(*config_dir, c.config_dir);
    EXPECT_EQ(*data_dir, c.data_dir);
    // Missing parents are made with the same mode.
    EXPECT_EQ(ModeOf(*config_dir), 0700u);
    EXPECT_EQ(ModeOf(*data_dir), 0700u);
    EXPECT_EQ(ModeOf(fs::path(*data_dir).parent_path()), 0700u);
  }
}

TEST_F(GetDirTest, WithoutHomeThePathsAreRelative) {
  env_.Set("XDG_CONFIG_DIR", std::nullopt);
  env_.Set("XDG_DATA_DIR", std::nullopt);
  env_.Set("HOME", std::nullopt);
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  auto config_dir = getConfigDir();
  auto data_dir = getDataDir();
  fs::current_path(cwd);
  ASSERT_TRUE(config_dir) << config_dir.error();
  ASSERT_TRUE(data_dir) << data_dir.error();
  EXPECT_EQ(*config_dir, ".config/kartozweb");
  EXPECT_EQ(*data_dir, ".local/share/kartozweb");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / ".config/kartozweb"));
  EXPECT_TRUE(fs::is_directory(tmp_.path() / ".local/share/kartozweb"));
}

TEST_F(GetDirTest, ExistingDirectoryKeepsItsMode) {
  const fs::path dir = tmp_.path() / "kartozweb";
  fs::create_directory(dir);
  fs::permissions(dir, static_cast<fs::perms>(0755));
  env_.Set("XDG_DATA_DIR", tmp_.path().string());
  auto data_dir = getDataDir();
  ASSERT_TRUE(data_dir) << data_dir.error();
  EXPECT_EQ(ModeOf(dir), 0755u);
}

TEST_F(GetDirTest, AFileInTheWayIsAnError) {
  const fs::path file = tmp_.path() / "file";
  testing::WriteFile(file, "");
  const struct {
    std::string base;
    std::string error;
  } cases[] = {
      {file.string(), "mkdir " + file.string() + ": Not a directory"},
      {(file / "below").string(), "mkdir " + file.string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    env_.Set("XDG_DATA_DIR", c.base);
    auto data_dir = getDataDir();
    ASSERT_FALSE(data_dir) << *data_dir;
    EXPECT_EQ(data_dir.error(), c.error);
  }
  // The whole path is the service directory, when only that one is in the way.
  testing::WriteFile(tmp_.path() / "kartozweb", "");
  env_.Set("XDG_DATA_DIR", tmp_.path().string());
  auto data_dir = getDataDir();
  ASSERT_FALSE(data_dir);
  EXPECT_EQ(data_dir.error(),
            "mkdir " + (tmp_.path() / "kartozweb").string() + ": Not a directory");
}

}  // namespace
}  // namespace kartozweb::app
