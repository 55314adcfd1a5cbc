#include "cmd/kartozweb-doctor/report.hpp"

#include <ostream>

namespace kartozweb::doctor {

void Report::Section(std::string_view title) {
  out_ << '\n' << title << '\n' << std::string(title.size(), '-') << '\n';
}

void Report::Line(std::string_view label, std::string_view value) {
  out_ << "  " << label << ": " << value << '\n';
}

void Report::Note(std::string_view text) { out_ << "  " << text << '\n'; }

void Report::Fail(std::string_view check, std::string_view why) {
  out_ << "  FAILED (" << check << "): " << why << '\n';
  // A check that fails twice is still one failed check in the summary.
  for (const std::string& name : failed_) {
    if (name == check) return;
  }
  failed_.emplace_back(check);
}

void Report::Summary() {
  Section("Summary");
  if (failed_.empty()) {
    Note("every check passed");
    return;
  }
  std::string names;
  for (const std::string& name : failed_) names += names.empty() ? name : ", " + name;
  Line("failed checks", names);
}

}  // namespace kartozweb::doctor
