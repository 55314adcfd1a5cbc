// The diagnostic report: sections of "label: value" lines printed as they are found, and
// the checks that failed, which decide the exit status.
//
// Used by the main thread only.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kartozweb::doctor {

class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void Section(std::string_view title);
  void Line(std::string_view label, std::string_view value);
  // A line without a label, indented like the values.
  void Note(std::string_view text);
  // Records that `check` failed and prints why.
  void Fail(std::string_view check, std::string_view why);

  const std::vector<std::string>& failed() const { return failed_; }
  // The closing summary: every failed check by name, or that all passed.
  void Summary();

 private:
  std::ostream& out_;
  std::vector<std::string> failed_;
};

}  // namespace kartozweb::doctor
