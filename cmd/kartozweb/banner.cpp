/*
 * Builds the two start-up log lines as text, each with its own newline.
 */
#include "cmd/kartozweb/banner.hpp"

#include "cmd/kartozweb/version.hpp"
#include "textform/concat.hpp"

namespace kartozweb::app {

std::string StartedLine(long pid, const std::vector<std::string>& argv) {
  std::string list = "[";
  // Arguments are joined unquoted, so one that contains a space looks like two: {"a", "b c"} gives
  // [a b c].
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) list.push_back(' ');
    list.append(argv[i]);
  }
  list.push_back(']');
  return textform::Concat("Started (pid = ", pid, "): ", list, "\n");
}

std::string SupportLine(std::string_view unique_id) {
  return textform::Concat("Support: version = ", kVersion, ", id = ", unique_id, ", os = ", kOs,
                          ", arch = ", kArch, ", compiler = ", kCompiler, "\n");
}

}  // namespace kartozweb::app
