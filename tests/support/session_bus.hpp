// A private session bus (dbus-daemon with a configuration of its own in a temporary
// directory) and a notification daemon on it that records every Notify call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::testing {

class SessionBus {
 public:
  // Throws std::runtime_error when the bus does not come up.
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }

 private:
  TempDir dir_;
  Process daemon_;
  std::string address_;
};

struct NotifyCall {
  std::string app_name;
  std::string summary;
  std::string body;
};

class NotificationDaemon {
 public:
  // What GetCapabilities answers, comma-separated; nullopt: the method fails as unknown.
  // The default is what the common daemons answer.
  static constexpr const char* kMarkupCapabilities = "body,body-markup";

  // `silent`: takes each Notify call and never answers. Throws when it does not come up.
  NotificationDaemon(const SessionBus& bus, bool silent = false,
                     std::optional<std::string> capabilities = kMarkupCapabilities);
  ~NotificationDaemon();
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

  // The calls recorded so far, in order.
  std::vector<NotifyCall> Calls() const;

 private:
  TempDir dir_;
  Process process_;
};

}  // namespace kartozweb::testing
