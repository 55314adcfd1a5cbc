// What the program benchmarks read of a running child from /proc: the CPU time of all its
// threads, how many threads it has, its memory by kind; and the CPUs they may pin
// themselves to. A reading of a process that has gone is zero.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kartozweb::bench {

// Time on a CPU, user and kernel, of every thread `pid` has now, in ns: the first field of
// each thread's schedstat, kept by the scheduler at its own resolution (not clock ticks),
// so it does not count the time a thread waits to be woken or to get a CPU.
long long CpuNs(pid_t pid);

int ThreadCount(pid_t pid);

// From /proc/PID/status, in KiB: the peak resident set, and what is resident now in
// anonymous pages (heap, stacks, arenas) and in pages of files (code and data of the binary
// and its libraries).
struct Memory {
  long peak_kib = 0;  // VmHWM
  long anon_kib = 0;  // RssAnon
  long file_kib = 0;  // RssFile
};
Memory ReadMemory(pid_t pid);

// The process a figure is about for a child started behind KARTOZWEB_BENCH_WRAP: the
// wrapper's youngest child, and so on down (perf and strace run the command as their
// child, heaptrack as the child it starts after its interpreter; valgrind runs it in its
// own process, which has none). Without a wrapper, `child` itself.
pid_t MeasuredPid(pid_t child);

// A CPU list as taskset takes it ("4", "4-7", "2,4-5"); nullopt when it is not one, or
// names a CPU beyond what a cpu_set_t holds.
std::optional<cpu_set_t> ParseCpuList(std::string_view list);

// Pins this process to the CPUs of `list` (as ParseCpuList reads it), before it starts a
// thread or a child, so that all of them (pcscd, the virtual card's thread, the programs
// measured) keep to those CPUs; nothing for a null or empty list. False, with the reason
// on stderr, when the list is not one the system takes.
bool PinToCpus(const char* list);
// The highest-numbered CPU this process may run on now, as a list for PinToCpus.
std::string LastAllowedCpu();

}  // namespace kartozweb::bench
