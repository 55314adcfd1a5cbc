// Runs of the real program with temporary XDG directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::app {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

const std::string kProgram = KARTOZWEB_PROGRAM;
const std::string kNoBus = "unix:path=/nonexistent/bus";
const std::string kNoNotice =
    "Desktop notification not shown: session bus: No such file or directory";
// The line that says the program locked itself in; what follows depends on the kernel.
const std::string kSandboxed = "Sandbox in force: no new privileges, not dumpable, ";
const std::regex kStamped(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})(\.\d{6})? (.*))");
const std::regex kSupport(
    R"(Support: version = 1\.4\.0, id = ([0-9a-f]{32})?, os = linux, arch = amd64, compiler = (gcc|clang) \d+\.\d+\.\d+)");

struct Line {
  bool microseconds;
  std::string message;
};

// Splits a log into its lines, checking the time stamp of each.
std::vector<Line> Lines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
    if (!m.empty()) lines.push_back({m[2].matched, m[3].str()});
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> Messages(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) {
    EXPECT_TRUE(l.microseconds) << l.message;
    out.push_back(l.message);
  }
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  struct Run {
    int status;
    int pid;
    std::string output;  // standard output and error
  };

  // `on_terminal`: standard input, output and error on a pseudo-terminal; the output is
  // then what the terminal showed.
  Run Start(std::vector<std::string> args, bool on_terminal = false) {
    args.insert(args.begin(), kProgram);
    if (on_terminal)
      args.insert(args.begin(),
                  {"/usr/bin/python3", (testing::SourceDir() / "tests/tools/on_pty.py").string()});
    testing::Process::Options options;
    // No smart-card service: an accepted launch ends at the first component it cannot create.
    options.env = {"XDG_CONFIG_DIR=" + config_base_.string(), "XDG_DATA_DIR=" + data_base_.string(),
                   "PCSCLITE_CSOCK_NAME=/nonexistent/pcscd.comm",
                   // No session bus: each failure leaves the one line that says so.
                   "DBUS_SESSION_BUS_ADDRESS=" + kNoBus};
    options.output_path = (tmp_.path() / "output").string();
    fs::remove(options.output_path);
    testing::Process process = testing::Process::Start(args, options);
    const int pid = process.pid();
    // A run that hangs is ended and reported as status -1.
    int status = process.WaitFor(std::chrono::seconds(60));
    if (status == -1) {
      process.Stop();
      status = -1;
    }
    return {status, pid, ReadFile(options.output_path)};
  }

  std::vector<std::string> Log() { return Messages(Lines(ReadFile(data_dir_ / "log.txt"))); }

  testing::TempDir tmp_;
  fs::path config_base_ = tmp_.path() / "config";
  fs::path data_base_ = tmp_.path() / "data";
  fs::path data_dir_ = data_base_ / "kartozweb";
};

TEST_F(ProgramTest, WithoutArgumentTheFirstLinesAreWrittenAndTheRunFails) {
  const Run run = Start({});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "-----");
  EXPECT_EQ(log[1], "Started (pid = " + std::to_string(run.pid) + "): [" + kProgram + "]");
  EXPECT_EQ(log[2], "Failed to read state file: unexpected end of JSON input; regenerating");
  std::smatch support;
  ASSERT_TRUE(std::regex_match(log[3], support, kSupport)) << log[3];
  EXPECT_EQ(ReadFile(data_dir_ / "state.json"), "{\"UniqueID\":\"" + support[1].str() + "\"}\n");
  EXPECT_TRUE(log[4].starts_with(kSandboxed)) << log[4];
  EXPECT_EQ(log[5], kNoNotice);
  EXPECT_EQ(log[6], "Expected argument");
}

TEST_F(ProgramTest, AcceptedLaunchAppendsToTheLogAndKeepsTheIdentifier) {
  const std::string uri = "kartoz:///wss:/relay.kartoz.example:8443/s";
  EXPECT_EQ(Start({uri}).status, 1);
  const Run second = Start({uri, "extra", "more"});
  EXPECT_EQ(second.status, 1);

  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(log[7], "-----");
  EXPECT_EQ(log[8], "Started (pid = " + std::to_string(second.pid) + "): [" + kProgram + " " + uri +
                        " extra more]");
  // The second run finds the identifier the first one stored, and says nothing about it.
  EXPECT_EQ(log[9], log[3]);
  EXPECT_EQ(log[10], log[4]);
  EXPECT_EQ(log[11], kNoNotice);
  EXPECT_TRUE(log[12].starts_with("Failed to create monitor: SCardEstablishContext: ")) << log[12];
}

TEST_F(ProgramTest, RefusedLaunchesEndWithTheirLineAndStatus1) {
  const struct {
    std::string config;  // config.json content; empty: no file
    std::string uri;
    std::string line;
  } cases[] = {
      {"", "Kartoz:wss://kartoz.example/", "Bad URI scheme: Kartoz:wss://kartoz.example/"},
      {"", "kartoz:wss://kartoz.example@evil.test/",
       "URI host not allowed: wss://kartoz.example@evil.test/"},
      {"", "kartoz:wss://evil.test\\@kartoz.example/",
       "Failed to parse URI: wss://evil.test\\@kartoz.example/: leftover"},
      {R"({"AllowedSchemes": null})", "kartoz:wss://kartoz.example/",
       "URI scheme not allowed: wss://kartoz.example/: wss"},
      {R"({"SchemePrefix": "web+kz:", "AllowedHostDomains": ["relay.test"]})",
       "web+kz:wss://kartoz.example/", "URI host not allowed: wss://kartoz.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    fs::remove_all(config_base_);
    if (!c.config.empty()) {
      fs::create_directories(config_base_ / "kartozweb");
      WriteFile(config_base_ / "kartozweb" / "config.json", c.config);
    }
    EXPECT_EQ(Start({c.uri}).status, 1);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.line);
  }
}

// A FIFO where the configuration should be would hold the start-up for as long as no
// other process writes to it; a link where the state file should be would have the
// program rewrite the link's target. Neither happens: the run goes on to its end.
TEST_F(ProgramTest, AFifoConfigAndALinkedStateFileDoNotHoldOrMisleadTheStart) {
  fs::create_directories(config_base_ / "kartozweb");
  const fs::path config = config_base_ / "kartozweb" / "config.json";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  fs::create_directories(data_dir_);
  const fs::path target = tmp_.path() / "precious.txt";
  WriteFile(target, "not JSON, and not the program's\n");
  fs::create_symlink(target, data_dir_ / "state.json");

  const Run run = Start({"kartoz:wss://relay.kartoz.example/s"});
  ASSERT_EQ(run.status, 1) << "the start-up hung";
  EXPECT_EQ(ReadFile(target), "not JSON, and not the program's\n");
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 8u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[2], "Failed to open state file: open " + (data_dir_ / "state.json").string() +
                        ": Too many levels of symbolic links; using empty state");
  EXPECT_EQ(log[3], "Failed to read config file: open " + config.string() + ": not a regular file");
  EXPECT_NE(log[4].find("id = ,"), std::string::npos) << log[4];
  EXPECT_TRUE(log[5].starts_with(kSandboxed)) << log[5];
  EXPECT_EQ(log[6], kNoNotice);
  EXPECT_TRUE(log[7].starts_with("Failed to create monitor: SCardEstablishContext: ")) << log[7];
}

// Terminal escape sequences in the launch URI reach the log file as text.
TEST_F(ProgramTest, EscapeSequencesInTheLaunchUriAreWrittenEscaped) {
  const std::string uri =
      "kartoz:wss://kartoz.example/\x1b[2J\x1b]0;owned\x07\xc2\x9b"
      "31m\x9b"
      "1m\t";
  const Run run = Start({uri});
  EXPECT_EQ(run.status, 1);
  const std::string text = ReadFile(data_dir_ / "log.txt");
  for (const std::string& control :
       {std::string("\x1b"), std::string("\x07"), std::string("\x9b"), std::string("\t")}) {
    EXPECT_EQ(text.find(control), std::string::npos) << ::testing::PrintToString(control);
  }
  const std::string escaped =
      R"(kartoz:wss://kartoz.example/\x1b[2J\x1b]0;owned\x07\u009b31m\x9b1m\t)";
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[1],
            "Started (pid = " + std::to_string(run.pid) + "): [" + kProgram + " " + escaped + "]");
  EXPECT_TRUE(log[6].starts_with("Failed to parse URI: " + escaped.substr(7) + ": ")) << log[6];
}

TEST_F(ProgramTest, WithoutDataDirectoryTheLogGoesToStandardError) {
  WriteFile(data_base_, "");  // a file where the base directory should be
  const Run run = Start({"kartoz:wss://evil.test/"});
  EXPECT_EQ(run.status, 1);
  const std::vector<Line> lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 8u);
  const std::string mkdir_error = "mkdir " + data_base_.string() + ": Not a directory";
  EXPECT_FALSE(lines[0].microseconds);
  EXPECT_EQ(lines[0].message, "Failed to get data dir: " + mkdir_error);
  const std::vector<std::string> rest = Messages({lines.begin() + 1, lines.end()});
  EXPECT_EQ(rest[0], "-----");
  EXPECT_EQ(rest[2], "Failed to get data dir: " + mkdir_error + "; using empty state");
  EXPECT_TRUE(std::regex_match(rest[3], kSupport)) << rest[3];
  EXPECT_NE(rest[3].find("id = ,"), std::string::npos) << rest[3];
  EXPECT_TRUE(rest[4].starts_with(kSandboxed)) << rest[4];
  EXPECT_EQ(rest[5], kNoNotice);
  EXPECT_EQ(rest[6], "URI host not allowed: wss://evil.test/");
}

// Someone who starts the program by hand sees why it ended; the log has the same line.
TEST_F(ProgramTest, OnATerminalTheFatalLineIsShownThereToo) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // its beginning
  } cases[] = {
      {"no argument", {}, "Expected argument"},
      {"refused",
       {"kartoz:wss://evil.test/\x1b]0;owned\x07"},
       "Failed to parse URI: wss://evil.test/\\x1b]0;owned\\x07: "},
      {"no smart-card service",
       {"kartoz:wss://relay.kartoz.example/"},
       "Failed to create monitor: SCardEstablishContext: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_base_);
    const Run run = Start(c.args, true);
    EXPECT_EQ(run.status, 1);
    // One line, the log's own (the terminal ends it with CR LF), escaped as there.
    ASSERT_TRUE(run.output.ends_with("\r\n")) << run.output;
    const std::vector<Line> shown = Lines(run.output.substr(0, run.output.size() - 2) + "\n");
    ASSERT_EQ(shown.size(), 1u) << run.output;
    EXPECT_TRUE(shown[0].message.starts_with(c.line)) << shown[0].message;
    EXPECT_EQ(shown[0].message, Log().back());
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
  }
}

// Without a data directory the log itself goes to standard error: the line is not doubled.
TEST_F(ProgramTest, OnATerminalWithTheLogOnStandardErrorTheLineIsShownOnce) {
  WriteFile(data_base_, "");
  const Run run = Start({"kartoz:wss://evil.test/"}, true);
  EXPECT_EQ(run.status, 1);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = run.output.find("URI host not allowed", at)) != std::string::npos;
       ++at)
    ++count;
  EXPECT_EQ(count, 1u) << run.output;
}

TEST_F(ProgramTest, VersionAndHelpArePrintedAndNothingIsCreated) {
  const Run version = Start({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "kartozweb 1.4.0\n");
  const Run help = Start({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"kartozweb 1.4.0\n", "kartozweb 'kartoz:wss://", "config.json",
                           "state.json", "log.txt", "kartozweb-doctor"}) {
    EXPECT_NE(help.output.find(part), std::string::npos) << part << "\n" << help.output;
  }
  EXPECT_FALSE(fs::exists(data_base_));
  EXPECT_FALSE(fs::exists(config_base_));

  // Only as the one argument: anything else is a launch, and refused as one.
  const Run launch = Start({"--help", "kartoz:wss://relay.kartoz.example/"});
  EXPECT_EQ(launch.status, 1);
  EXPECT_EQ(launch.output, "");
  EXPECT_TRUE(Log().back().starts_with("Bad URI scheme: --help")) << Log().back();
}

TEST_F(ProgramTest, AFullLogIsRotatedAtTheFirstLine) {
  fs::create_directories(data_dir_);
  const std::string old(3145728 - 10, 'o');
  WriteFile(data_dir_ / "log.txt", old);
  EXPECT_EQ(Start({}).status, 1);

  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(data_dir_)) {
    const std::string name = entry.path().filename().string();
    if (name != "log.txt" && name != "state.json") backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(backups[0].filename().string(),
                       std::regex(R"(log-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.txt)")))
      << backups[0];
  EXPECT_EQ(ReadFile(backups[0]), old);
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "-----");
  // The rotation's clean-up thread was ended before the program locked itself in: no thread
  // escaped it, whatever the kernel.
  for (const std::string& line : log)
    EXPECT_EQ(line.find("started before"), std::string::npos) << line;
}

// The configuration turns the confinement off for troubleshooting, and the log says so.
TEST_F(ProgramTest, SandboxFalseLeavesTheProgramUnconfinedAndSaysSo) {
  fs::create_directories(config_base_ / "kartozweb");
  WriteFile(config_base_ / "kartozweb" / "config.json", R"({"Sandbox": false})");
  EXPECT_EQ(Start({}).status, 1);
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 7u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[4], "Sandbox off: the configuration turns it off (Sandbox)");
}

}  // namespace
}  // namespace kartozweb::app
