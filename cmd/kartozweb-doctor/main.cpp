// kartozweb-doctor: a read-only report on what the program would do on this machine, for
// users and support desks. Exit status 0 when every check passes, 1 when one failed,
// 2 on bad usage.
#include <iostream>
#include <string>
#include <string_view>

#include "cmd/kartozweb-doctor/sections.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: kartozweb-doctor [launch URI]\n"
    "\n"
    "Reports, without changing anything, what kartozweb would find on this machine: its\n"
    "build, configuration, directories and files, the smart-card service and readers, the\n"
    "desktop's handler for its URI scheme, and the confinement the program would have on\n"
    "this kernel. It then runs the launch checks on the launch URI given, or else on the\n"
    "last one in the program's log, names the proxy that would be used and the setting it\n"
    "came from, the trusted roots, probes the relay's TLS certificate and asks the relay\n"
    "about the page channel the way the program would reach it, showing each step (name\n"
    "lookup, TCP connect, proxy CONNECT, TLS, the request) with its outcome and time. It\n"
    "never joins the channel: a page waiting on it sees nothing. No secret is read or\n"
    "printed.\n"
    "\n"
    "Exit status: 0 when every check passed, 1 when a check failed, 2 on bad usage.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace kartozweb::doctor;
  std::string launch_uri;
  bool have_uri = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // A launch URI starts with its scheme, never with a dash.
    if (arg.starts_with('-') || have_uri) {
      std::cerr << "kartozweb-doctor: unexpected argument: " << arg << "\n\n" << kUsage;
      return 2;
    }
    launch_uri = arg;
    have_uri = true;
  }

  Report report(std::cout);
  std::cout << "kartozweb-doctor report\n";
  ReportBuild(report);
  const Locations where = ResolveLocations();
  const kartozweb::app::Config cfg = ReportConfiguration(report, where);
  ReportFiles(report, where);
  ReportSmartCards(report);
  ReportDesktop(report);
  ReportConfinement(report, where, cfg);
  if (have_uri) {
    ReportLaunch(report, launch_uri, cfg);
  } else {
    ReportLastLaunch(report, where, cfg);
  }
  report.Summary();
  std::cout.flush();
  return report.failed().empty() ? 0 : 1;
}
