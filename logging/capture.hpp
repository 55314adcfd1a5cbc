// Test aid: while alive, every logged line is kept in memory instead of being written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"

namespace kartozweb::logging {

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The messages logged so far, without time stamps and line ends.
  std::vector<std::string> Messages() const;
  bool Contains(std::string_view message) const;
  bool ContainsPrefix(std::string_view prefix) const;
  // Waits until a message equal to `message` has been logged, or the timeout passes.
  bool WaitFor(std::string_view message, std::chrono::milliseconds timeout) const;
  void Clear();

  struct Store;  // shared with the writer the capture installs

 private:
  std::shared_ptr<Store> store_;
  std::unique_ptr<Writer> previous_;
};

}  // namespace kartozweb::logging
