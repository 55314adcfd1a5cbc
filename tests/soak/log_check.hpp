// Reads back the program's log after a soak run: log.txt and its backups in the data
// directory, oldest first, and checks that every line is whole and one of the forms the
// run can produce, and that the sessions it still holds follow one another without a gap
// up to the last one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kartozweb::testing {

struct LogExpectations {
  std::string endpoint_prefix;  // session n's endpoint is SoakEndpoint(prefix, n, length)
  std::size_t endpoint_length = 0;
  std::string reader;
  long pid = 0;
  int sessions = 0;            // the last session's number
  std::uint64_t max_size = 0;  // no file may be larger
};

struct LogReport {
  std::vector<std::string> problems;  // empty when all is well (at most a few dozen kept)
  std::vector<std::string> backups;   // names, oldest first
  int first_session = 0;              // oldest session whose start line is still kept
  int last_session = 0;
  std::size_t lines = 0;
  std::uint64_t bytes = 0;
};

LogReport CheckLogFiles(const std::filesystem::path& data_dir, const LogExpectations& expect);

}  // namespace kartozweb::testing
