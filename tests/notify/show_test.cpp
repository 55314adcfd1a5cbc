// A notice shown on a private session bus to a daemon that records what it gets: the body is
// escaped for a daemon that says it reads markup (or does not say), and reaches one that
// reads plain text as it is.
#include "notify/desktop_notice.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include <optional>
#include <string>

#include "notify/sd_bus_library.hpp"
#include "tests/support/process.hpp"
#include "tests/support/session_bus.hpp"

namespace kartozweb::notify {
namespace {

using namespace std::chrono_literals;

// Sets (or, without a value, removes) one variable of the process's environment while alive.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

bool SystemLibraryMapped() {
  void* handle = ::dlopen(SdBusLibrary::kSoname, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(ShowTest, BodyIsEscapedOnlyForDaemonsThatReadMarkup) {
  struct Case {
    const char* name;
    std::optional<std::string> capabilities;
    std::string body;
  };
  const std::string text = "reader \"A&B <1>\"";
  const std::string escaped = "reader \"A&amp;B &lt;1&gt;\"";
  const Case cases[] = {
      {"markup", testing::NotificationDaemon::kMarkupCapabilities, escaped},
      {"markup alone", "body-markup", escaped},
      {"plain text", "body,actions,persistence", text},
      {"no capabilities at all", "", text},
      {"no GetCapabilities", std::nullopt, escaped},
  };
  testing::SessionBus bus;
  const ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::NotificationDaemon daemon(bus, false, c.capabilities);
    const std::optional<std::string> failure = Show(Notice{"Smart card in use", text}, 10s);
    EXPECT_FALSE(failure) << *failure;
    const auto calls = daemon.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Smart card in use");
    EXPECT_EQ(calls[0].body, c.body);
  }
}

}  // namespace
}  // namespace kartozweb::notify

namespace kartozweb::notify {
namespace {

// With neither variable sd-bus reads set, a notice says so without mapping the library
// (and what it pulls in), and the library, asked after all, gives the same answer; with
// either one set, the library is asked and its own failure is the answer.
TEST(ShowTest, WithoutABusToTryTheLibraryIsNotLoaded) {
  if (SystemLibraryMapped()) GTEST_SKIP() << "an earlier test of this process loaded it";
  const testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> runtime_dir;
    std::string failure;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt,
       "no session bus: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set"},
      {"an address", "unix:path=" + (dir.path() / "none").string(), std::nullopt,
       "session bus: No such file or directory"},
      {"a runtime directory", std::nullopt, dir.path().string(),
       "session bus: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", c.address);
    const ScopedVariable runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
    const bool mapped_before = SystemLibraryMapped();
    const std::optional<std::string> failure = Show(Notice{"Smart card in use", "body"}, 10s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, c.failure);
    if (!c.address && !c.runtime_dir) {
      EXPECT_FALSE(mapped_before || SystemLibraryMapped());
      const auto& library = SdBusLibrary::System();
      ASSERT_TRUE(library) << library.error();
      sd_bus* bus = nullptr;
      EXPECT_EQ((*library)->open_user(&bus), -ENOMEDIUM);
      EXPECT_EQ(bus, nullptr);
    } else {
      EXPECT_TRUE(SystemLibraryMapped());
    }
  }
}

}  // namespace
}  // namespace kartozweb::notify
