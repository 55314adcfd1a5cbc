// APDU batches of the whole program and of the floor program in one pass, each session on a
// reader of its own, their batches alternating at one in-process SAM server: every pair of
// batches, one of each program, ran within a millisecond or two, so the machine's speed,
// which on a virtual machine can move by a third over about a second, is the same for both
// halves of a pair. The figure per size is the median over the cycles of each cycle's
// median pair ratio (program batch time / floor batch time), with the quartiles of the
// cycles; beside it the CPU time per batch of each child, read around each turn of batches.
//
// A cycle: the program is launched by a loopback relay's endpoint request and its session
// opened; its device information names the reader it took, and the floor is started on the
// other one. The program takes the first reader with a card, so in every second cycle the
// first reader's card is out until the program's session is open: each program has each
// reader in half the cycles, and a difference between the readers (pcscd serves each on a
// thread of its own) falls on both. Both warm up; then the sizes take turns of ten pairs,
// the order within a pair alternating; every answer is checked against the exact expected
// text.
//
// Everything runs on one CPU (the highest-numbered one the benchmark may use) unless
// KARTOZWEB_BENCH_CPUS names others, or "any": on one CPU both programs run at its one
// speed with the same peers beside them, so the cycles agree to within a per cent; spread
// over the machine, each cycle places the children anew and one may get a slower CPU for
// the whole cycle.
//
// Environment: KARTOZWEB_BENCH_CYCLES (default 6), KARTOZWEB_BENCH_BATCHES (pairs per size
// and cycle, default 400), KARTOZWEB_BENCH_SIZES (default 1,16,64), KARTOZWEB_BENCH_CPUS
// (a CPU list as taskset takes it, or "any"). Each figure ends in one "table-row" line for
// bench/run's table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/program/children.hpp"
#include "bench/program/process_figures.hpp"
#include "bench/program/program_run.hpp"
#include "bench/program/report.hpp"
#include "bench/program/sam_server.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"
#include "tests/support/ws_peer.hpp"

namespace {

using namespace kartozweb;
using namespace std::chrono_literals;
using bench::Format;
using bench::Median;
using bench::SamServer;
using Clock = std::chrono::steady_clock;

using bench::kTurn;
using bench::kWarmUp;

struct Bench {
  testing::PcscdFixture pcscd;
  testing::VirtualCard first{pcscd.CardPort(0, 0)};
  testing::VirtualCard second{pcscd.CardPort(0, 1)};
  SamServer server;
  std::vector<std::size_t> sizes;
  int pairs = 400;
};

// One side of a pass: its process and session.
struct Side {
  std::unique_ptr<SamServer::Stream> stream;
  pid_t pid = 0;
  long long cpu_ns = 0;
};

// What one cycle gave, by batch size.
struct Cycle {
  std::map<std::size_t, std::vector<double>> pair_ratios, program_us, floor_us;
  std::map<std::size_t, double> program_cpu_us, floor_cpu_us;
};

// The reader a session's device information names.
std::string ReaderOf(const std::string& device_info) {
  const std::string key = R"("card_reader_name":")";
  const std::size_t at = device_info.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return device_info.substr(start, device_info.find('"', start) - start);
}

// Both sessions open: the warm-up, then the pairs of each size in turns. False, with
// `failure` set, at the first wrong answer or failed exchange.
bool RunPairs(Bench& b, Side& program, Side& floor, Cycle& cycle, std::string& failure) {
  auto batch = [&](Side& side, const std::string& request, const std::string& expected,
                   double* us) {
    const Clock::time_point start = Clock::now();
    const std::string answer = b.server.Exchange(*side.stream, request, failure);
    if (us != nullptr)
      *us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (answer == expected) return true;
    if (failure.empty()) failure = "unexpected answer to " + request.substr(0, 60);
    return false;
  };
  const std::string one = SamServer::Batch(1), one_answer = SamServer::Answer(1);
  for (int i = 0; i < kWarmUp; ++i) {
    if (!batch(program, one, one_answer, nullptr) || !batch(floor, one, one_answer, nullptr))
      return false;
  }
  std::map<std::size_t, std::pair<long long, long long>> cpu_ns;  // program, floor
  for (int done = 0; done < b.pairs; done += kTurn) {
    for (std::size_t size : b.sizes) {
      const std::string request = SamServer::Batch(size), expected = SamServer::Answer(size);
      const long long program_before = bench::CpuNs(program.pid);
      const long long floor_before = bench::CpuNs(floor.pid);
      for (int i = done; i < b.pairs && i < done + kTurn; ++i) {
        double program_us = 0, floor_us = 0;
        // Which goes first alternates, so neither always follows the other's wake-ups.
        const bool ok = i % 2 == 0 ? batch(program, request, expected, &program_us) &&
                                         batch(floor, request, expected, &floor_us)
                                   : batch(floor, request, expected, &floor_us) &&
                                         batch(program, request, expected, &program_us);
        if (!ok) return false;
        cycle.pair_ratios[size].push_back(program_us / floor_us);
        cycle.program_us[size].push_back(program_us);
        cycle.floor_us[size].push_back(floor_us);
      }
      cpu_ns[size].first += bench::CpuNs(program.pid) - program_before;
      cpu_ns[size].second += bench::CpuNs(floor.pid) - floor_before;
    }
  }
  for (const auto& [size, ns] : cpu_ns) {
    cycle.program_cpu_us[size] = static_cast<double>(ns.first) / 1e3 / b.pairs;
    cycle.floor_cpu_us[size] = static_cast<double>(ns.second) / 1e3 / b.pairs;
  }
  return true;
}

// One cycle: both programs started and their sessions opened, the pairs, both sessions
// ended and both programs' exits checked.
std::optional<Cycle> RunCycle(Bench& b, bool program_on_second, std::string& failure) {
  if (program_on_second) {
    b.first.Remove();
    if (!pcsc::testing::WaitForCard(b.pcscd.ReaderName(0, 0), false))
      return failure = "the first reader still shows a card", std::nullopt;
  }
  testing::WsPeer relay_peer(bench::ProgramRelayScript(b.server.Url()),
                             testing::WsPeerOptions().Tls());
  bench::ChildSetting program_setting(b.pcscd.SocketPath());
  testing::Process program_child = bench::StartChild(
      {bench::ProgramPath(), "kartoz:" + relay_peer.Url("/relay")}, program_setting);
  Side program;
  program.pid = program_child.pid();
  std::string device_info;
  program.stream = b.server.Open(failure, &device_info);
  if (!program.stream) return failure = "program: " + failure, std::nullopt;
  const std::string taken = ReaderOf(device_info);
  if (taken != b.pcscd.ReaderName(0, program_on_second ? 1 : 0))
    return failure = "the program took " + taken, std::nullopt;
  if (program_on_second &&
      (!b.first.Insert() || !pcsc::testing::WaitForCard(b.pcscd.ReaderName(0, 0), true)))
    return failure = "the first reader's card did not come back", std::nullopt;
  const std::string other =
      taken == b.pcscd.ReaderName(0, 0) ? b.pcscd.ReaderName(0, 1) : b.pcscd.ReaderName(0, 0);

  bench::ChildSetting floor_setting(b.pcscd.SocketPath());
  testing::Process floor_child =
      bench::StartChild({bench::BuiltPath("bench/program/sam_floor"), "localhost",
                         std::to_string(b.server.port()), "/sam", other},
                        floor_setting);
  Side floor;
  floor.pid = floor_child.pid();
  floor.stream = b.server.Open(failure);
  if (!floor.stream) return failure = "floor: " + failure, std::nullopt;

  Cycle cycle;
  const bool ran = RunPairs(b, program, floor, cycle, failure);
  if (ran) SamServer::Finish(*program.stream, failure);
  if (ran) SamServer::Finish(*floor.stream, failure);
  program.stream.reset();
  floor.stream.reset();
  std::optional<bench::Exit> floor_exit = bench::WaitExit(floor_child, 60s);
  std::optional<bench::Exit> program_exit = bench::WaitExit(program_child, 60s);
  relay_peer.WaitExit(10s);
  if (failure.empty())
    failure = bench::ProgramRunFailure(program_exit, relay_peer, program_setting);
  if (failure.empty() && (!floor_exit || floor_exit->status != 0)) {
    failure = "floor run: exit " + std::to_string(floor_exit ? floor_exit->status : -1) + "\n" +
              testing::ReadFile(floor_setting.output());
  }
  if (!failure.empty()) return std::nullopt;
  return cycle;
}

bool InsertCards(Bench& b) {
  for (testing::VirtualCard* card : {&b.first, &b.second})
    card->SetHandler([](const Bytes&) { return bench::ReadAnswer(); });
  return b.first.Insert() && b.second.Insert() &&
         pcsc::testing::WaitForCard(b.pcscd.ReaderName(0, 0), true) &&
         pcsc::testing::WaitForCard(b.pcscd.ReaderName(0, 1), true);
}

}  // namespace

int main() {
  // On one CPU unless told otherwise: the programs then also share the CPU's speed and
  // caches with the same peers, and each batch's time is the work of all who serve it.
  const char* cpus = std::getenv("KARTOZWEB_BENCH_CPUS");
  const std::string one_cpu = bench::LastAllowedCpu();
  if (cpus == nullptr || *cpus == '\0') cpus = one_cpu.c_str();
  if (std::string_view(cpus) != "any" && !bench::PinToCpus(cpus)) return 2;
  // Even, so that each program has each reader equally often.
  const int cycles = bench::EnvInt("KARTOZWEB_BENCH_CYCLES", 6);
  testing::TlsFiles::Get();
  Bench b;
  b.pairs = bench::EnvInt("KARTOZWEB_BENCH_BATCHES", 400);
  for (const std::string& size : bench::EnvList("KARTOZWEB_BENCH_SIZES", "1,16,64"))
    b.sizes.push_back(std::stoul(size));
  if (!InsertCards(b)) {
    std::fprintf(stderr, "virtual cards not seen by pcscd\n%s", b.pcscd.Log().c_str());
    return 1;
  }
  std::printf("%d cycles, %d pairs of batches per size and cycle\n", cycles, b.pairs);

  // Per cycle, by size.
  std::map<std::size_t, std::vector<double>> ratio, program_time, floor_time, program_cpu,
      floor_cpu;
  for (int c = 1; c <= cycles; ++c) {
    std::string failure;
    const bool program_on_second = c % 2 == 0;
    std::optional<Cycle> cycle = RunCycle(b, program_on_second, failure);
    if (!cycle) {
      std::fprintf(stderr, "cycle %d: %s\n", c, failure.c_str());
      return 1;
    }
    std::printf("cycle %d (program on reader %d):", c, program_on_second ? 1 : 0);
    for (std::size_t size : b.sizes) {
      ratio[size].push_back(Median(cycle->pair_ratios[size]));
      program_time[size].push_back(Median(cycle->program_us[size]));
      floor_time[size].push_back(Median(cycle->floor_us[size]));
      program_cpu[size].push_back(cycle->program_cpu_us[size]);
      floor_cpu[size].push_back(cycle->floor_cpu_us[size]);
      std::printf(" %zu: %.3fx (cpu %.1f/%.1f us)", size, ratio[size].back(),
                  program_cpu[size].back(), floor_cpu[size].back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (std::size_t size : b.sizes) {
    const std::string batch = "batch of " + std::to_string(size) + " APDUs, ";
    const double median = Median(ratio[size]);
    bench::TableRow(batch + "program vs the floor, paired batches (median of " +
                        std::to_string(cycles) + " cycles' median pair ratios)",
                    Format("%.1f us", Median(program_time[size])),
                    Format("%.1f us", Median(floor_time[size])), bench::Spread(ratio[size]),
                    bench::Aim(median, size == 1 ? 1.05 : 1.02));
    std::vector<double> cpu_ratios;
    for (std::size_t i = 0; i < program_cpu[size].size(); ++i)
      cpu_ratios.push_back(program_cpu[size][i] / floor_cpu[size][i]);
    bench::TableRow("CPU time per " + batch + "paired, program vs floor",
                    Format("%.1f us", Median(program_cpu[size])),
                    Format("%.1f us", Median(floor_cpu[size])), bench::Spread(cpu_ratios),
                    "reported");
  }
  return 0;
}
