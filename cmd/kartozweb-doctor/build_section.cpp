/*
 * Prints the build's identity as one section of plain lines, taken from two macros that the build
 * has to define and from constants compiled into the program; it makes no checks, so it adds no
 * failures.
 */
#include "cmd/kartozweb-doctor/sections.hpp"
#include "cmd/kartozweb/version.hpp"

#ifndef KARTOZWEB_DEFAULT_HOST_DOMAIN
#error "KARTOZWEB_DEFAULT_HOST_DOMAIN must be defined by the build"
#endif
#ifndef KARTOZWEB_BUILD_TYPE
#error "KARTOZWEB_BUILD_TYPE must be defined by the build"
#endif

namespace kartozweb::doctor {

void ReportBuild(Report& report) {
  report.Section("Build");
  report.Line("version", app::kVersion);
  report.Line("default host domain", KARTOZWEB_DEFAULT_HOST_DOMAIN);
  report.Line("build type", KARTOZWEB_BUILD_TYPE);
  report.Line("os", app::kOs);
  report.Line("arch", app::kArch);
  report.Line("compiler", app::kCompiler);
}

}  // namespace kartozweb::doctor
