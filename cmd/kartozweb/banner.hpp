// The first lines of every run's log, which tell support what ran and how it was called.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kartozweb::app {

// "Started (pid = 42): [/usr/bin/kartozweb kartoz:wss://...]\n"
std::string StartedLine(long pid, const std::vector<std::string>& argv);

// "Support: version = 1.4.0, id = ..., os = linux, arch = amd64, compiler = gcc 12.2.0\n"
std::string SupportLine(std::string_view unique_id);

}  // namespace kartozweb::app
