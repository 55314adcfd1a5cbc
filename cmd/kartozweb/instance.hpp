// The program's long-lived components and their one owner. They are members in start-up
// order, so they are created in that order and the compiler destroys them in reverse: the
// session client, then the page channel client, then the card monitor, whose context and
// task outlive everything that might still hand it work.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "cardmonitor/monitor.hpp"
#include "cmd/kartozweb/config.hpp"
#include "proxy/client.hpp"
#include "sdk/client.hpp"

namespace kartozweb::app {

class Instance {
 public:
  // Creates the components one after the other: the card monitor, the page channel, the
  // session client. A failure is fatal: the matching desktop notice, then the start-up
  // line, then the process ends without running destructors under threads that are still
  // alive. When it is the smart-card service that is missing, the page channel is opened
  // all the same, and the page told so and closed normally, before that end.
  Instance(const std::string& page_channel_address, const std::string& unique_id,
           const Config& cfg);

  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Runs the loop until the program is to end; gives the card monitor's error when that
  // ended it. The user learns of each SAM session as it takes the card.
  std::error_code Run();

 private:
  const Config& cfg_;
  std::string page_channel_address_;
  std::unique_ptr<cardmonitor::Monitor> monitor_;
  std::unique_ptr<proxy::Client> page_;
  std::unique_ptr<sdk::Client> session_;
};

}  // namespace kartozweb::app
