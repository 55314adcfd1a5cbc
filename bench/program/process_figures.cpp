/*
 * Reads a process's CPU time, threads and memory from /proc, finds the process to measure behind a
 * wrapper, and chooses the CPUs a benchmark runs on. The per-thread figures start from one listing
 * of the process's tasks; a process that has gone has none, so its CPU time and thread count read
 * 0. A CPU list is parsed in full before the affinity is changed, so a malformed one leaves it as
 * it was.
 */
#include "bench/program/process_figures.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "tests/support/process.hpp"

namespace kartozweb::bench {
namespace {

std::string ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

std::vector<std::filesystem::path> Tasks(pid_t pid) {
  std::vector<std::filesystem::path> tasks;
  std::error_code ec;
  // A process can end while it is being listed; the error_code forms then end the loop with what
  // was gathered instead of throwing.
  for (auto it = std::filesystem::directory_iterator(ProcDir(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    tasks.push_back(it->path());
  }
  return tasks;
}

// "VmHWM:     13924 kB" -> 13924; 0 when the field is missing.
long StatusKib(const std::string& status, std::string_view field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    // The length test keeps the index below in range, and the colon demands the whole name: "Rss"
    // does not match "RssAnon:".
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// When the process started, in clock ticks after boot (field 22 of /proc/PID/stat); 0
// when it has gone. Children started within one tick tie: the later listed wins.
unsigned long long StartTime(pid_t pid) {
  const std::string stat = testing::ReadFile(ProcDir(pid) + "/stat");
  // The name may itself hold blanks and parentheses, as in "(a) b)", so fields are counted from
  // the last closing one.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;  // field 3, the state, comes right after the name
  // Nineteen reads drop fields 3 to 21, which leaves field 22 next.
  for (int field = 3; field < 22; ++field) fields >> skipped;
  unsigned long long start = 0;
  fields >> start;
  return start;
}

// The whole text must be a number from 0 up: "", "-1" and "4x" all give nullopt.
std::optional<int> Number(std::string_view text) {
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

// Adds up the first schedstat number, nanoseconds on a CPU, over the threads alive now; the time
// of a thread that has ended drops out.
long long CpuNs(pid_t pid) {
  long long total = 0;
  for (const std::filesystem::path& task : Tasks(pid)) {
    std::istringstream schedstat(testing::ReadFile(task / "schedstat"));
    long long ns = 0;
    if (schedstat >> ns) total += ns;
  }
  return total;
}

int ThreadCount(pid_t pid) { return static_cast<int>(Tasks(pid).size()); }

Memory ReadMemory(pid_t pid) {
  const std::string status = testing::ReadFile(ProcDir(pid) + "/status");
  return {StatusKib(status, "VmHWM"), StatusKib(status, "RssAnon"), StatusKib(status, "RssFile")};
}

// Follows the youngest child down from the wrapper until a process has no children. The wrapped
// program must already be running, or the search stops at the wrapper; children of its own would
// be followed too.
pid_t MeasuredPid(pid_t child) {
  if (std::getenv("KARTOZWEB_BENCH_WRAP") == nullptr) return child;
  pid_t pid = child;
  // Bounded: a wrapper of a wrapper at most a few levels deep.
  for (int depth = 0; depth < 8; ++depth) {
    pid_t youngest = 0;
    unsigned long long youngest_start = 0;
    // The kernel lists children under the thread that started them, so each thread's list is read.
    for (const std::filesystem::path& task : Tasks(pid)) {
      std::istringstream children(testing::ReadFile(task / "children"));
      for (pid_t next = 0; children >> next;) {
        const unsigned long long start = StartTime(next);
        if (youngest == 0 || start >= youngest_start) youngest = next, youngest_start = start;
      }
    }
    if (youngest <= 0) break;
    pid = youngest;
  }
  return pid;
}

// "2,4-5" is taken as "2", then "4-5", and gives CPUs 2, 4 and 5. Empty items, as in "2,,4", fail
// in Number.
std::optional<cpu_set_t> ParseCpuList(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (list.empty()) return std::nullopt;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (comma != std::string_view::npos && list.empty()) return std::nullopt;  // "4,"
    const std::size_t dash = item.find('-');
    // Without a dash this is the whole item, and the range is that one CPU. "4-" and "-4" leave an
    // empty half and are refused.
    const std::optional<int> first = Number(item.substr(0, dash));
    const std::optional<int> last =
        dash == std::string_view::npos ? first : Number(item.substr(dash + 1));
    if (!first || !last || *first > *last || *last >= CPU_SETSIZE) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

bool PinToCpus(const char* list) {
  // No list leaves the affinity alone and counts as success.
  if (list == nullptr || *list == '\0') return true;
  std::optional<cpu_set_t> set = ParseCpuList(list);
  if (!set) {
    std::fprintf(stderr, "KARTOZWEB_BENCH_CPUS=%s: not a CPU list such as 4, 4-7 or 2,4-5\n", list);
    return false;
  }
  // Pid 0 means the calling thread. Threads and processes inherit the mask when they are created,
  // so this must run before those it is meant to cover are started.
  if (sched_setaffinity(0, sizeof *set, &*set) != 0) {
    std::fprintf(stderr, "KARTOZWEB_BENCH_CPUS=%s: %s\n", list, std::strerror(errno));
    return false;
  }
  std::printf("pinned, with everything it starts, to CPUs %s\n", list);
  return true;
}

std::string LastAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  // Searches from the top, so CPUs 0-3 give "3". CPU 0 needs no test, being the answer when no
  // higher one is allowed.
  for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  }
  return "0";
}

}  // namespace kartozweb::bench
