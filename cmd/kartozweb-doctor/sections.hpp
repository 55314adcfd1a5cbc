// The report's sections, each looking at one part of the installation. Every function
// only reads: no directory is created, no file written, no state repaired.
//
// Main thread only.
#pragma once

#include <string>

#include "cmd/kartozweb-doctor/files.hpp"
#include "cmd/kartozweb-doctor/report.hpp"
#include "cmd/kartozweb/config.hpp"

namespace kartozweb::doctor {

void ReportBuild(Report& report);

// The configuration the program would run with.
app::Config ReportConfiguration(Report& report, const Locations& where);

void ReportFiles(Report& report, const Locations& where);

void ReportSmartCards(Report& report);

void ReportDesktop(Report& report);

// What the program would lock itself in with on this machine.
void ReportConfinement(Report& report, const Locations& where, const app::Config& cfg);

// The launch checks and the relay probe for `launch_uri`; `origin` says where the URI was
// found when the user did not give it (empty when they did).
void ReportLaunch(Report& report, const std::string& launch_uri, const app::Config& cfg,
                  const std::string& origin = {});

// ReportLaunch for the last launch URI in the program's log, or a line saying there is none.
void ReportLastLaunch(Report& report, const Locations& where, const app::Config& cfg);

}  // namespace kartozweb::doctor
