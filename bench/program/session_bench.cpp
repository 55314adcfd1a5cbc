// APDU batches through a SAM session of the whole program, measured from outside against
// the floor (sam_floor: the least program of the same design) and against SCardTransmit of
// the same APDUs from this process, all in one run.
//
// One in-process TLS SAM server (synchronous, on this thread) times each batch from the
// first byte of the request written to the last of the answer read, and checks every
// answer against the exact expected text, for both programs alike. One cycle runs a
// session of the program (launched by a loopback relay's endpoint request), a session of
// the floor and the direct SCardTransmit batches, in an order that rotates from cycle to
// cycle; each session does a device-information exchange, a warm-up, then its batches,
// the sizes taking turns of ten. Per cycle and size the medians of the batch times give
// the ratios; the figures are the medians over the cycles, so a burst of load from
// elsewhere on the shared machine moves one cycle and not the figure.
//
// Each time ratio shows the quartiles of the per-cycle ratios beside their median: a
// figure next to its aim is the program's only when the quartiles are narrower than the
// distance between them.
//
// Also per session, read from /proc of the child: its CPU time per batch (all its
// threads' schedstat, read right before and right after each size's batches; it does
// not count the time spent waiting to be woken, which moves the batch times most; over a
// 20000-batch session it came within 3 % of perf stat's task-clock); its peak RSS
// (VmHWM once the batches are done; the rusage of a child counts the image it was forked
// from too) with RssAnon and RssFile at the same moment, to show which kind differs; its
// threads during the batches, and for the program those while connected and idle (the
// relay holds the endpoint request back until they are counted).
//
// Environment: KARTOZWEB_BENCH_CYCLES (default 7), KARTOZWEB_BENCH_BATCHES (batches per
// size and session, default 200), KARTOZWEB_BENCH_SIDES (any of program,floor,direct;
// default all), KARTOZWEB_BENCH_SIZES (default 1,16,64), KARTOZWEB_BENCH_CPUS (a CPU list
// as taskset takes it: the benchmark and everything it starts keep to those CPUs),
// KARTOZWEB_BENCH_WRAP (see children.hpp; bench/syscalls uses it; the figures read from
// /proc are then of the wrapped program, not of the wrapper). Each figure ends in one
// "table-row" line for bench/run's table.
#include <sched.h>
#include <winscard.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/program/children.hpp"
#include "bench/program/process_figures.hpp"
#include "bench/program/program_run.hpp"
#include "bench/program/report.hpp"
#include "bench/program/sam_server.hpp"
#include "pcsc/context.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"
#include "tests/support/ws_peer.hpp"

namespace {

using namespace kartozweb;
using namespace std::chrono_literals;
using bench::Aim;
using bench::EnvInt;
using bench::EnvList;
using bench::Format;
using bench::Median;
using bench::Spread;
using bench::TableRow;
using Clock = std::chrono::steady_clock;

using bench::kTurn;
using bench::kWarmUp;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Batch times of one session or one direct run, in µs, by batch size.
using BatchTimes = std::map<std::size_t, std::vector<double>>;

struct SessionRun {
  BatchTimes times;
  std::map<std::size_t, double> cpu_us;  // the child's CPU time per batch, by batch size
  bench::Memory memory;                  // right after the batches
  int threads = 0;                       // during the batches
  int idle_threads = 0;                  // connected and idle, before the endpoint request
};

void Failed(std::string& failure, const std::string& what) {
  if (failure.empty()) failure = what + ": unexpected answer";
}

// Accepts the next session and runs it: device information, warm-up, the batches of each
// size, the close notification and the closing handshake. A failure's text in `failure`; in
// `run` the times of what ran and what was read of `child` meanwhile.
void Serve(bench::SamServer& server, const std::vector<std::size_t>& sizes, int batches,
           pid_t child, SessionRun& run, std::string& failure) {
  auto stream = server.Open(failure);
  if (!stream) return;
  const pid_t measured = bench::MeasuredPid(child);
  auto exchange = [&](const std::string& request) {
    return server.Exchange(*stream, request, failure);
  };
  const std::string one = bench::SamServer::Batch(1), one_answer = bench::SamServer::Answer(1);
  for (int i = 0; i < kWarmUp; ++i) {
    if (exchange(one) != one_answer) return Failed(failure, "warm-up batch");
  }
  run.threads = bench::ThreadCount(measured);
  // The sizes take turns of kTurn batches, so that each size's batches spread over the
  // whole session: the machine's speed moves over periods of about a second, and a size
  // whose batches all ran within a few tens of milliseconds got one side of that at
  // random. The child's CPU time is read around each turn, off the clock.
  std::map<std::size_t, std::pair<std::string, std::string>> texts;  // request, answer
  for (std::size_t size : sizes)
    texts[size] = {bench::SamServer::Batch(size), bench::SamServer::Answer(size)};
  std::map<std::size_t, long long> cpu_ns;
  for (int done = 0; done < batches; done += kTurn) {
    for (std::size_t size : sizes) {
      const auto& [request, expected] = texts[size];
      const long long cpu_before = bench::CpuNs(measured);
      for (int i = done; i < batches && i < done + kTurn; ++i) {
        Clock::time_point start = Clock::now();
        std::string answer = exchange(request);
        Clock::time_point end = Clock::now();
        if (answer != expected) return Failed(failure, "batch of " + std::to_string(size));
        run.times[size].push_back(Us(end - start));
      }
      cpu_ns[size] += bench::CpuNs(measured) - cpu_before;
    }
  }
  for (const auto& [size, ns] : cpu_ns) run.cpu_us[size] = static_cast<double>(ns) / 1e3 / batches;
  run.memory = bench::ReadMemory(measured);
  bench::SamServer::Finish(*stream, failure);
}

struct Bench {
  testing::PcscdFixture pcscd;
  testing::VirtualCard card{pcscd.CardPort()};
  bench::SamServer server;
  std::vector<std::size_t> sizes;
  int batches = 200;
};

// The threads of a program that is connected and idle: the count once it has held for
// 200 ms, since threads started on the way to READY, or ended after it, are not those it
// keeps. Bounded: after 5 s, the count then.
int SettledThreads(pid_t pid) {
  int count = bench::ThreadCount(pid);
  const Clock::time_point deadline = Clock::now() + 5s;
  for (int same = 0; same < 4 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    const int now = bench::ThreadCount(pid);
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

// A whole program run: the relay asks for a session with our server, the session runs,
// the page is told SUCCESS, the relay ends the channel. The relay holds the endpoint
// request back until the idle program's threads are counted.
std::optional<SessionRun> RunProgram(Bench& b, std::string& failure) {
  testing::TempDir go_dir;
  const std::string go_ahead = (go_dir.path() / "go").string();
  testing::WsPeer relay_peer(bench::ProgramRelayScript(b.server.Url(), go_ahead),
                             testing::WsPeerOptions().Tls());
  bench::ChildSetting setting(b.pcscd.SocketPath());
  testing::Process child = bench::StartChild(
      bench::Wrapped({bench::ProgramPath(), "kartoz:" + relay_peer.Url("/relay")}), setting);
  auto ready = [](const std::vector<testing::WsRecord>& records) {
    return std::any_of(records.begin(), records.end(), [](const testing::WsRecord& r) {
      return r.event == "message" && r.data.find("READY") != std::string::npos;
    });
  };
  if (!relay_peer.WaitForRecords(ready, 30s)) {
    failure = "the program did not report READY within 30 s\n" + setting.Log();
    return std::nullopt;
  }
  SessionRun run;
  run.idle_threads = SettledThreads(bench::MeasuredPid(child.pid()));
  testing::WriteFile(go_ahead, "");
  Serve(b.server, b.sizes, b.batches, child.pid(), run, failure);
  std::optional<bench::Exit> exit = bench::WaitExit(child, 60s);
  relay_peer.WaitExit(10s);
  if (failure.empty()) failure = bench::ProgramRunFailure(exit, relay_peer, setting);
  if (!failure.empty()) return std::nullopt;
  return run;
}

std::optional<SessionRun> RunFloor(Bench& b, std::string& failure) {
  bench::ChildSetting setting(b.pcscd.SocketPath());
  testing::Process child = bench::StartChild(
      bench::Wrapped({bench::BuiltPath("bench/program/sam_floor"), "localhost",
                      std::to_string(b.server.port()), "/sam", b.pcscd.ReaderName()}),
      setting);
  SessionRun run;
  Serve(b.server, b.sizes, b.batches, child.pid(), run, failure);
  std::optional<bench::Exit> exit = bench::WaitExit(child, 60s);
  if (failure.empty() && (!exit || exit->status != 0)) {
    failure = "floor run: exit " + std::to_string(exit ? exit->status : -1) + "\n" +
              testing::ReadFile(setting.output());
  }
  if (!failure.empty()) return std::nullopt;
  return run;
}

// The same batches straight to the card from this process, connected as the others are.
std::optional<SessionRun> RunDirect(Bench& b, std::string& failure) {
  auto context = pcsc::Context::Establish();
  if (!context) return failure = "no smart-card context", std::nullopt;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rv = SCardConnect(context->handle(), b.pcscd.ReaderName().c_str(), SCARD_SHARE_EXCLUSIVE,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  static BYTE response[MAX_BUFFER_SIZE_EXTENDED];
  const Bytes expected = bench::ReadAnswer();
  auto batch = [&](std::size_t size) {
    for (std::size_t i = 0; i < size && rv == SCARD_S_SUCCESS; ++i) {
      DWORD length = sizeof response;
      rv = SCardTransmit(card, pci, bench::ReadCommand().data(),
                         static_cast<DWORD>(bench::ReadCommand().size()), nullptr, response,
                         &length);
      if (rv == SCARD_S_SUCCESS &&
          !std::equal(expected.begin(), expected.end(), response, response + length)) {
        rv = SCARD_F_UNKNOWN_ERROR;
      }
    }
  };
  SessionRun run;
  for (int i = 0; i < kWarmUp; ++i) batch(1);
  for (int done = 0; done < b.batches; done += kTurn) {
    for (std::size_t size : b.sizes) {  // in turns, as the sessions' batches
      for (int i = done; i < b.batches && i < done + kTurn && rv == SCARD_S_SUCCESS; ++i) {
        Clock::time_point start = Clock::now();
        batch(size);
        run.times[size].push_back(Us(Clock::now() - start));
      }
    }
  }
  if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS)
    return failure = std::string("direct: ") + pcsc_stringify_error(rv), std::nullopt;
  run.threads = 1;
  return run;
}

// One value per cycle and side: by batch size the median batch time and the CPU time per
// batch; by name what was read of the child.
struct Figures {
  std::map<std::string, std::map<std::size_t, std::vector<double>>> time, cpu;
  std::map<std::string, std::map<std::string, std::vector<double>>> read;

  void Add(const std::string& side, const SessionRun& run) {
    for (const auto& [size, times] : run.times) time[side][size].push_back(Median(times));
    for (const auto& [size, us] : run.cpu_us) cpu[side][size].push_back(us);
    std::map<std::string, std::vector<double>>& r = read[side];
    r["peak"].push_back(static_cast<double>(run.memory.peak_kib));
    r["anon"].push_back(static_cast<double>(run.memory.anon_kib));
    r["file"].push_back(static_cast<double>(run.memory.file_kib));
    r["threads"].push_back(run.threads);
    r["idle threads"].push_back(run.idle_threads);
  }
  bool Has(const std::string& side) const { return time.count(side) != 0; }
};

// Each cycle's ratio: both sides of a ratio ran within one cycle, a burst of load from
// elsewhere on the machine moves that cycle's ratio and not the median over the cycles.
std::vector<double> Ratios(const std::vector<double>& ours, const std::vector<double>& base) {
  std::vector<double> r;
  for (std::size_t i = 0; i < ours.size() && i < base.size(); ++i) r.push_back(ours[i] / base[i]);
  return r;
}

void PrintCycle(int cycle, const Figures& f) {
  std::printf("cycle %d:", cycle);
  for (const auto& [side, by_size] : f.time) {
    for (const auto& [size, values] : by_size) {
      std::printf(" %s/%zu %.1f us", side.c_str(), size, values.back());
      auto cpu = f.cpu.find(side);
      if (cpu != f.cpu.end() && cpu->second.count(size) != 0)
        std::printf(" (cpu %.1f)", cpu->second.at(size).back());
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

void ReportTimes(Figures& f, std::size_t size, int cycles) {
  const std::string batch = "batch of " + std::to_string(size) + " APDUs, ";
  auto us = [&](const std::string& side) { return Format("%.1f us", Median(f.time[side][size])); };
  if (f.Has("program") && f.Has("floor")) {
    const std::vector<double> r = Ratios(f.time["program"][size], f.time["floor"][size]);
    TableRow(
        batch + "program vs the floor program (median of " + std::to_string(cycles) + " cycles)",
        us("program"), us("floor"), Spread(r), Aim(Median(r), size == 1 ? 1.05 : 1.02));
    const std::vector<double> cpu = Ratios(f.cpu["program"][size], f.cpu["floor"][size]);
    TableRow("CPU time per " + batch + "all threads of the child (schedstat), program vs floor",
             Format("%.1f us", Median(f.cpu["program"][size])),
             Format("%.1f us", Median(f.cpu["floor"][size])), Spread(cpu), "reported");
  }
  if (f.Has("program") && f.Has("direct")) {
    TableRow(batch + "program vs SCardTransmit (same cycles)", us("program"), us("direct"),
             Spread(Ratios(f.time["program"][size], f.time["direct"][size])), "reported");
  }
  if (f.Has("floor") && f.Has("direct")) {
    std::printf("%sthe floor vs SCardTransmit: %s\n", batch.c_str(),
                Spread(Ratios(f.time["floor"][size], f.time["direct"][size])).c_str());
  }
}

void ReportMemoryAndThreads(Figures& f, int cycles) {
  if (!f.Has("program") || !f.Has("floor")) return;
  const std::string of = " (median of " + std::to_string(cycles) + ")";
  auto row = [&](const std::string& what, const std::string& name, const std::string& aim) {
    const double ours = Median(f.read["program"][name]), base = Median(f.read["floor"][name]);
    TableRow(what + of, Format("%.0f KiB", ours), Format("%.0f KiB", base) + " (floor)",
             Format("%.3fx", ours / base), aim);
  };
  const double peak_ratio = Median(f.read["program"]["peak"]) / Median(f.read["floor"]["peak"]);
  row("peak RSS (VmHWM) of a run with one session", "peak", Aim(peak_ratio, 1.15));
  row("anonymous resident memory (RssAnon) right after the batches", "anon", "reported");
  row("file-backed resident memory (RssFile) right after the batches", "file", "reported");
  TableRow("threads during the batches", Format("%.0f", Median(f.read["program"]["threads"])),
           Format("%.0f", Median(f.read["floor"]["threads"])) + " (floor)", "-", "reported");
  TableRow("threads while connected and idle, before the endpoint request",
           Format("%.0f", Median(f.read["program"]["idle threads"])), "-", "-", "reported");
}

}  // namespace

int main() {
  if (!bench::PinToCpus(std::getenv("KARTOZWEB_BENCH_CPUS"))) return 2;
  const int cycles = EnvInt("KARTOZWEB_BENCH_CYCLES", 7);
  const std::vector<std::string> sides = EnvList("KARTOZWEB_BENCH_SIDES", "program,floor,direct");
  testing::TlsFiles::Get();
  Bench b;
  b.batches = EnvInt("KARTOZWEB_BENCH_BATCHES", 200);
  for (const std::string& size : EnvList("KARTOZWEB_BENCH_SIZES", "1,16,64"))
    b.sizes.push_back(std::stoul(size));
  b.card.SetHandler([](const Bytes&) { return bench::ReadAnswer(); });
  if (!b.card.Insert() || !pcsc::testing::WaitForCard(b.pcscd.ReaderName(), true)) {
    std::fprintf(stderr, "virtual card not seen by pcscd\n%s", b.pcscd.Log().c_str());
    return 1;
  }
  std::printf("%d cycles of %zu sides, %d batches per size and session\n", cycles, sides.size(),
              b.batches);

  Figures figures;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      const std::string& side = sides[(i + static_cast<std::size_t>(cycle)) % sides.size()];
      std::string failure;
      std::optional<SessionRun> run = side == "program" ? RunProgram(b, failure)
                                      : side == "floor" ? RunFloor(b, failure)
                                                        : RunDirect(b, failure);
      if (!run) {
        std::fprintf(stderr, "cycle %d, %s: %s\n", cycle + 1, side.c_str(), failure.c_str());
        return 1;
      }
      figures.Add(side, *run);
    }
    PrintCycle(cycle + 1, figures);
  }
  for (std::size_t size : b.sizes) ReportTimes(figures, size, cycles);
  ReportMemoryAndThreads(figures, cycles);
  return 0;
}
