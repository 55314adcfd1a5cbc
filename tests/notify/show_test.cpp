// A notice shown on a private session bus to a daemon that records what it gets: the body is
// escaped for a daemon that says it reads markup (or does not say), and reaches one that
// reads plain text as it is.
#include "notify/desktop_notice.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "tests/support/session_bus.hpp"

namespace kartozweb::notify {
namespace {

using namespace std::chrono_literals;

// Points the process's session bus at `address` while alive.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    if (previous_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  BusAddress(const BusAddress&) = delete;
  BusAddress& operator=(const BusAddress&) = delete;

 private:
  std::optional<std::string> previous_;
};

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
  const BusAddress address(bus.Address());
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
