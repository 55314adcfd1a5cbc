/*
 * Asks xdg-mime which desktop entry opens kartoz: links, since the browser can start the program
 * only through such an entry. Without the tool the question stays open and is no failure.
 */
#include "cmd/kartozweb-doctor/run_capture.hpp"
#include "cmd/kartozweb-doctor/sections.hpp"
#include "textform/concat.hpp"

namespace kartozweb::doctor {
namespace {

constexpr const char* kMimeType = "x-scheme-handler/kartoz";

std::string Trimmed(std::string text) {
  // The tool's answer ends in a newline, which would break the report line and make an empty
  // answer look like a name.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

void ReportDesktop(Report& report) {
  report.Section("Desktop integration");
  const auto xdg_mime = FindInPath("xdg-mime");
  if (!xdg_mime) {
    report.Line(kMimeType, "not checked: xdg-mime is not installed (package xdg-utils)");
    return;
  }
  auto run = RunCapture({*xdg_mime, "query", "default", kMimeType});
  if (!run) {
    report.Fail("desktop integration", run.error());
    return;
  }
  const std::string entry = Trimmed(run->output);
  // Exit status 0 alone is not enough: an empty answer also means that no entry is registered.
  if (run->status != 0 || entry.empty()) {
    report.Fail("desktop integration",
                textform::Concat("no desktop entry handles ", kMimeType, " (xdg-mime exit status ",
                                 run->status, "); the browser cannot start the program"));
    return;
  }
  report.Line(kMimeType, "handled by " + entry);
}

}  // namespace kartozweb::doctor
