#include "cmd/kartozweb/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/kartozweb/file_io.hpp"
#include "logging/capture.hpp"
#include "tests/cmd/env.hpp"
#include "tests/support/process.hpp"

namespace kartozweb::app {
namespace {

namespace fs = std::filesystem;

TEST(ConfigTest, HostTest) {
  Config cfg = DefaultConfig();
  cfg.allowed_host_domains = {"d.example", "other.test"};
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"d.example", true},
      {"x.d.example", true},
      {"a.b.d.example", true},
      {"d.example:443", true},
      {"x.d.example:", true},
      {"other.test", true},
      {"xd.example", false},
      {"D.EXAMPLE", false},
      {"x.D.example", false},
      {"d.example.x", false},
      {"", false},
      {"example", false},
      {":d.example", false},
      {"[::1]:443", false},
      {"d.examplе", false},  // Cyrillic е
  };
  for (const auto& c : cases) EXPECT_EQ(cfg.isAllowedHostDomain(c.host), c.allowed) << c.host;

  cfg.allowed_host_domains.clear();
  EXPECT_FALSE(cfg.isAllowedHostDomain("d.example"));
}

TEST(ConfigTest, SchemeTest) {
  Config cfg = DefaultConfig();
  EXPECT_TRUE(cfg.isAllowedScheme("wss"));
  EXPECT_FALSE(cfg.isAllowedScheme("WSS"));  // callers lower-case; no folding here
  EXPECT_FALSE(cfg.isAllowedScheme("ws"));
  EXPECT_FALSE(cfg.isAllowedScheme(""));
  cfg.allowed_schemes = {"ws", "wss"};
  EXPECT_TRUE(cfg.isAllowedScheme("ws"));
  cfg.allowed_schemes.clear();
  EXPECT_FALSE(cfg.isAllowedScheme("wss"));
}

TEST(ConfigTest, Defaults) {
  const Config& d = DefaultConfig();
  EXPECT_EQ(d.scheme_prefix, "kartoz:");
  EXPECT_EQ(d.allowed_schemes, std::vector<std::string>{"wss"});
  EXPECT_EQ(d.allowed_host_domains, std::vector<std::string>{KARTOZWEB_DEFAULT_HOST_DOMAIN});
  EXPECT_TRUE(d.notify_failures);
  EXPECT_TRUE(d.notify_sessions);
  EXPECT_TRUE(d.sandbox);
}

Config With(std::function<void(Config&)> change) {
  Config c = DefaultConfig();
  change(c);
  return c;
}

TEST(ConfigTest, DecodesOntoTheDefaults) {
  const Config defaults = DefaultConfig();
  const struct {
    const char* name;
    std::string text;
    Config expected;
  } cases[] = {
      {"null", "null", defaults},
      {"empty object", " {} ", defaults},
      {"hosts only", R"({"AllowedHostDomains": ["a.example", "b.example"]})", With([](Config& c) {
         c.allowed_host_domains = {"a.example", "b.example"};
       })},
      {"list replaced, not merged", R"({"AllowedSchemes":["ws"]})",
       With([](Config& c) { c.allowed_schemes = {"ws"}; })},
      {"null lists become empty", R"({"AllowedSchemes":null,"AllowedHostDomains":null})",
       With([](Config& c) {
         c.allowed_schemes.clear();
         c.allowed_host_domains.clear();
       })},
      {"null prefix keeps the default", R"({"SchemePrefix":null})", defaults},
      {"key case ignored", R"({"schemeprefix":"web+k:","ALLOWEDSCHEMES":[]})", With([](Config& c) {
         c.scheme_prefix = "web+k:";
         c.allowed_schemes.clear();
       })},
      {"last duplicate wins", R"({"SchemePrefix":"a:","schemePrefix":"b:"})",
       With([](Config& c) { c.scheme_prefix = "b:"; })},
      {"unknown keys ignored", R"({"Proxy":{"x":[1,{"y":null}]},"SchemePrefix":"k:","n":5})",
       With([](Config& c) { c.scheme_prefix = "k:"; })},
      {"escaped text", R"({"SchemePrefix":"k\u0041\/:"})",
       With([](Config& c) { c.scheme_prefix = "kA/:"; })},
      {"notices turned off, key case ignored", R"({"NotifyFailures":false,"notifysessions":false})",
       With([](Config& c) {
         c.notify_failures = false;
         c.notify_sessions = false;
       })},
      {"null switch keeps the default", R"({"NotifySessions":null,"NotifyFailures":true})",
       defaults},
      {"sandbox turned off", R"({"sandbox":false})", With([](Config& c) { c.sandbox = false; })},
      {"null sandbox keeps it on", R"({"Sandbox":null})", defaults},
      {"garbage after the first value", "{\"SchemePrefix\":\"k:\"} {\"SchemePrefix\":5} ]]",
       With([](Config& c) { c.scheme_prefix = "k:"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeConfig(c.text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->scheme_prefix, c.expected.scheme_prefix);
    EXPECT_EQ(decoded->allowed_schemes, c.expected.allowed_schemes);
    EXPECT_EQ(decoded->allowed_host_domains, c.expected.allowed_host_domains);
    EXPECT_EQ(decoded->notify_failures, c.expected.notify_failures);
    EXPECT_EQ(decoded->notify_sessions, c.expected.notify_sessions);
    EXPECT_EQ(decoded->sandbox, c.expected.sandbox);
  }
}

TEST(ConfigTest, RefusesWhatCannotBeDecoded) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"white space only", " \n"},
      {"garbage", "kartoz"},
      {"cut short", R"({"SchemePrefix":"k:")"},
      {"top-level array", R"([{"SchemePrefix":"k:"}])"},
      {"top-level text", R"("k:")"},
      {"top-level number", "1"},
      {"top-level boolean", "true"},
      {"prefix of the wrong type", R"({"SchemePrefix":5})"},
      {"list of the wrong type", R"({"AllowedSchemes":"wss"})"},
      {"list element of the wrong type", R"({"AllowedHostDomains":["a.example",1]})"},
      {"null list element", R"({"AllowedHostDomains":["a.example",null]})"},
      {"nested list", R"({"AllowedSchemes":[["wss"]]})"},
      {"switch of the wrong type", R"({"NotifySessions":"no"})"},
      {"switch as a number", R"({"NotifyFailures":0})"},
      {"sandbox as text", R"({"Sandbox":"off"})"},
      {"valid keys before a wrong one", R"({"SchemePrefix":"k:","AllowedSchemes":{}})"},
      {"wrong type in an overridden duplicate", R"({"SchemePrefix":5,"SchemePrefix":"k:"})"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeConfig(c.text);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_FALSE(decoded.error().empty()) << c.name;
  }
  EXPECT_EQ(DecodeConfig("").error(), "unexpected end of JSON input");
}

// readConfig against real files in a temporary configuration directory.
class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_DIR", tmp_.path().string());
    dir_ = tmp_.path() / "kartozweb";
    fs::create_directory(dir_);
  }

  testing::TempDir tmp_;
  test::EnvGuard env_;
  fs::path dir_;
  logging::Capture log_;
};

TEST_F(ReadConfigTest, FileThatIsUsed) {
  const fs::path file = dir_ / "config.json";
  const std::string content = R"({"SchemePrefix":"web+kz:","AllowedHostDomains":["a.test"]})";
  const fs::path elsewhere = tmp_.path() / "dotfiles" / "kartozweb.json";
  fs::create_directory(elsewhere.parent_path());
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a regular file", [&] { testing::WriteFile(file, content); }},
      {"a symbolic link to a regular file",
       [&] {
         testing::WriteFile(elsewhere, content);
         fs::create_symlink(elsewhere, file);
       }},
      {"exactly the size limit",
       [&] {
         testing::WriteFile(file, content + std::string(kMaxFileSize - content.size(), ' '));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    log_.Clear();
    c.make();
    const Config cfg = readConfig();
    EXPECT_EQ(cfg.scheme_prefix, "web+kz:");
    EXPECT_EQ(cfg.allowed_schemes, std::vector<std::string>{"wss"});
    EXPECT_EQ(cfg.allowed_host_domains, std::vector<std::string>{"a.test"});
    EXPECT_TRUE(log_.Messages().empty()) << log_.Messages().front();
  }
}

TEST_F(ReadConfigTest, FilesThatGiveTheDefaults) {
  const fs::path file = dir_ / "config.json";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string line;  // the one line logged, or its beginning; empty: nothing logged
    bool whole_line;
  } cases[] = {
      {"absent", [] {}, "", true},
      {"cannot be opened (symbolic link loop)", [&] { fs::create_symlink(file, file); }, "", true},
      {"empty", [&] { testing::WriteFile(file, ""); },
       "Failed to read config file: unexpected end of JSON input", true},
      {"a dangling symbolic link", [&] { fs::create_symlink(dir_ / "gone.json", file); }, "", true},
      {"a directory", [&] { fs::create_directory(file); },
       "Failed to read config file: open " + file.string() + ": not a regular file", true},
      // Opening a FIFO for reading waits for a writer; reading it waits for data.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "Failed to read config file: open " + file.string() + ": not a regular file", true},
      {"a symbolic link to an endless device", [&] { fs::create_symlink("/dev/zero", file); },
       "Failed to read config file: open " + file.string() + ": not a regular file", true},
      {"one byte over the size limit",
       [&] {
         const std::string valid = R"({"AllowedHostDomains":["a.test"]})";
         testing::WriteFile(file, valid + std::string(kMaxFileSize + 1 - valid.size(), ' '));
       },
       "Failed to read config file: read " + file.string() + ": more than 1048576 bytes", true},
      {"wrong type after a valid key",
       [&] { testing::WriteFile(file, R"({"SchemePrefix":"k:","AllowedSchemes":"wss"})"); },
       "Failed to read config file: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    log_.Clear();
    c.make();
    bool unusable = false;
    const Config cfg = readConfig(&unusable);
    EXPECT_TRUE(cfg == DefaultConfig());
    // A file that exists but is not used is what the launch refusal is blamed on.
    EXPECT_EQ(unusable, !c.line.empty());
    const std::vector<std::string> lines = log_.Messages();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    if (c.whole_line) {
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
  }
}

TEST_F(ReadConfigTest, DirectoryThatCannotBeCreated) {
  const fs::path blocker = tmp_.path() / "file";
  testing::WriteFile(blocker, "");
  env_.Set("XDG_CONFIG_DIR", blocker.string());
  const Config cfg = readConfig();
  EXPECT_TRUE(cfg == DefaultConfig());
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"Failed to get config dir: mkdir " +
                                                      blocker.string() + ": Not a directory"});
}

}  // namespace
}  // namespace kartozweb::app
