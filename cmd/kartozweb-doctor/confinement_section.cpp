// What the program would lock itself in with on this machine: the same policy, built
// against this kernel but not applied, so the doctor itself stays free to look around.
#include "cmd/kartozweb-doctor/sections.hpp"

#include "sandbox/sandbox.hpp"

namespace kartozweb::doctor {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "; ") + part;
  return joined;
}

}  // namespace

void ReportConfinement(Report& report, const Locations& where, const app::Config& cfg) {
  report.Section("Confinement");
  if (!cfg.sandbox) {
    report.Line("sandbox", "off (Sandbox): the program runs unconfined");
    return;
  }
  report.Line("sandbox", "on");
  sandbox::Options options;
  options.apply = false;
  const sandbox::Outcome outcome =
      sandbox::Confine(sandbox::HelperPolicy(where.config_dir, where.data_dir), options);
  report.Line("in force", sandbox::InForceLine(outcome).substr(sizeof "Sandbox in force: " - 1));
  report.Line("not in force", outcome.missing.empty() ? "nothing: the kernel offers every part"
                                                      : Joined(outcome.missing));
}

}  // namespace kartozweb::doctor
