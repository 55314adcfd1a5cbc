/*
 * Swaps the process-wide log writer for one that keeps lines in memory, and puts the former writer
 * back on destruction. The capture and its writer own the store jointly, and its mutex guards the
 * list between logging threads and readers. Lines arrive already escaped, so an inner line break
 * must be searched for as a backslash and an n.
 */
#include "logging/capture.hpp"

#include <algorithm>

namespace kartozweb::logging {

struct Capture::Store {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> messages;
};

namespace {

class StoreWriter final : public Writer {
 public:
  explicit StoreWriter(std::shared_ptr<Capture::Store> store) : store_(std::move(store)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<Capture::Store> store_;
};

// Drops "YYYY/MM/DD HH:MM:SS[.uuuuuu] " and the final line end.
std::string StripStamp(std::string_view line) {
  // Each pass cuts through the next blank: "2024/05/06 07:08:09 a b" becomes "a b", its later
  // blank kept.
  for (int blanks = 0; blanks < 2; ++blanks) {
    size_t at = line.find(' ');
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

void StoreWriter::Write(std::string_view line) {
  std::lock_guard lock(store_->mu);
  store_->messages.push_back(StripStamp(line));
  store_->changed.notify_all();
}

Capture::Capture() : store_(std::make_shared<Store>()) {
  previous_ = ExchangeWriter(std::make_unique<StoreWriter>(store_));
}

// Nested captures must end in reverse order, or an ended one's writer is installed again.
Capture::~Capture() { ExchangeWriter(std::move(previous_)); }

std::vector<std::string> Capture::Messages() const {
  std::lock_guard lock(store_->mu);
  return store_->messages;
}

bool Capture::Contains(std::string_view message) const {
  std::lock_guard lock(store_->mu);
  return std::find(store_->messages.begin(), store_->messages.end(), message) !=
         store_->messages.end();
}

bool Capture::ContainsPrefix(std::string_view prefix) const {
  std::lock_guard lock(store_->mu);
  return std::any_of(store_->messages.begin(), store_->messages.end(),
                     [&](const std::string& m) { return m.starts_with(prefix); });
}

bool Capture::WaitFor(std::string_view message, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(store_->mu);
  // The condition is tested before the first wait, so a message already logged returns true at
  // once; waiting releases the lock, which lets Write add lines.
  return store_->changed.wait_for(lock, timeout, [&] {
    return std::find(store_->messages.begin(), store_->messages.end(), message) !=
           store_->messages.end();
  });
}

void Capture::Clear() {
  std::lock_guard lock(store_->mu);
  store_->messages.clear();
}

}  // namespace kartozweb::logging
