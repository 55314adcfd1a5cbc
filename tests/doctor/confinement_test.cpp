// The doctor's confinement section against the program itself: what it says would be in
// force is what the program, started with the same environment, logs as in force.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/process.hpp"

namespace kartozweb::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

class DoctorConfinementTest : public ::testing::Test {
 protected:
  // The program or the doctor with this test's directories; what it wrote to its output.
  std::string Run(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), binary);
    testing::Process::Options options;
    options.env = {"XDG_CONFIG_DIR=" + (tmp_.path() / "config").string(),
                   "XDG_DATA_DIR=" + (tmp_.path() / "data").string(),
                   "HOME=" + tmp_.path().string(),
                   "PCSCLITE_CSOCK_NAME=" + (tmp_.path() / "no-pcscd.comm").string(),
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    options.output_path = (tmp_.path() / "output").string();
    testing::Process process = testing::Process::Start(args, options);
    process.Wait();
    return ReadFile(options.output_path);
  }

  // The value of the doctor's line "  <label>: <value>".
  static std::string Value(const std::string& output, const std::string& label) {
    const std::string start = "\n  " + label + ": ";
    const std::size_t at = output.find(start);
    if (at == std::string::npos) return "(no line " + label + ")";
    const std::size_t from = at + start.size();
    return output.substr(from, output.find('\n', from) - from);
  }

  std::string LoggedInForce() {
    const std::string log = ReadFile(tmp_.path() / "data/kartozweb/log.txt");
    const std::string start = "Sandbox in force: ";
    const std::size_t at = log.find(start);
    if (at == std::string::npos) return "(no line in the log)";
    return log.substr(at + start.size(), log.find('\n', at) - at - start.size());
  }

  testing::TempDir tmp_;
};

TEST_F(DoctorConfinementTest, ShowsWhatTheProgramHasInForce) {
  Run(KARTOZWEB_PROGRAM, {"kartoz:wss://relay.kartoz.example/"});  // ends without pcscd
  const std::string report = Run(KARTOZWEB_DOCTOR, {});
  EXPECT_THAT(report, HasSubstr("\nConfinement\n"));
  EXPECT_EQ(Value(report, "sandbox"), "on");
  EXPECT_EQ(Value(report, "in force"), LoggedInForce());
  const std::string log = ReadFile(tmp_.path() / "data/kartozweb/log.txt");
  if (log.find("Sandbox not in force") == std::string::npos) {
    EXPECT_EQ(Value(report, "not in force"), "nothing: the kernel offers every part");
  }
}

TEST_F(DoctorConfinementTest, SaysWhenTheConfigurationTurnsItOff) {
  fs::create_directories(tmp_.path() / "config/kartozweb");
  WriteFile(tmp_.path() / "config/kartozweb/config.json", R"({"Sandbox": false})");
  const std::string report = Run(KARTOZWEB_DOCTOR, {});
  EXPECT_EQ(Value(report, "sandbox"), "off (Sandbox): the program runs unconfined");
  EXPECT_THAT(report, Not(HasSubstr("in force:")));
}

}  // namespace
}  // namespace kartozweb::doctor
