// The built program as the browser runs it, measured from outside as a whole process:
//   - exec to VERSION: from the exec of the program to the moment a loopback TLS relay has
//     its VERSION message, against a minimal Beast client (bare_client) exec'd the same way,
//     the two alternated run by run;
//   - the peak RSS of a whole run with one SAM session (a batch and a close notification);
//   - the CPU time of a connected, idle program whose card monitor watches a card.
// Each child is started as children.hpp says.
//
// Each figure ends in one tab-separated "table-row" line (what, ours, baseline, value,
// aim) that bench/run gathers into its summary table.
//
// Environment: KARTOZWEB_BENCH_RUNS (launches per side, default 30),
// KARTOZWEB_BENCH_IDLE_SECONDS (idle window, default 60), KARTOZWEB_BENCH_WRAP (see
// children.hpp).
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/program/children.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/messages.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"
#include "tests/support/ws_peer.hpp"

namespace {

using namespace kartozweb;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const std::string kVersion = testing::wire::Version();
const std::string kConnected = testing::wire::RelayState("CONNECTED");
const std::string kDisconnected = testing::wire::RelayState("DISCONNECTED");
const Bytes kRead{0x00, 0xB0, 0x00, 0x00, 0x20};  // answered with 32 bytes and 90 00
constexpr std::size_t kSessionBatch = 16;

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Format(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

void TableRow(const std::string& what, const std::string& ours, const std::string& baseline,
              const std::string& value, const std::string& aim, bool met) {
  std::printf("table-row\t%s\t%s\t%s\t%s\t%s: %s\n", what.c_str(), ours.c_str(), baseline.c_str(),
              value.c_str(), aim.c_str(), met ? "met" : "MISSED");
  std::fflush(stdout);
}

using bench::ChildSetting;
using bench::Exit;
using bench::StartChild;
using bench::WaitExit;
using bench::Wrapped;

std::string BareClientPath() { return bench::BuiltPath("bench/program/bare_client"); }

std::vector<std::string> ProgramCommand(const std::string& launch_uri) {
  return Wrapped({bench::ProgramPath(), launch_uri});
}

// An in-process TLS relay that stamps the arrival of the first message of a connection,
// then ends the channel with a clean close as a relay whose page has gone would. All of it
// runs on the caller's thread, inside ServeOne.
class StampingRelay {
 public:
  StampingRelay() {
    const testing::TlsFiles& files = testing::TlsFiles::Get();
    tls_.use_certificate_chain_file(files.server_cert);
    tls_.use_private_key_file(files.server_key, net::ssl::context::pem);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  struct Arrival {
    Clock::time_point at;
    std::string text;
  };

  // Serves one connection; the arrival of its first message, or the failure's text.
  std::optional<Arrival> ServeOne(Clock::duration timeout, std::string& failure) {
    ws::stream<net::ssl::stream<tcp::socket>> stream(io_, tls_);
    beast::flat_buffer buffer;
    std::optional<Arrival> arrival;
    failure.clear();
    auto fail = [&](const char* step, error_code ec) {
      if (failure.empty()) failure = std::string(step) + ": " + ec.message();
    };
    acceptor_.async_accept(beast::get_lowest_layer(stream), [&](error_code accepted) {
      if (accepted) return fail("accept", accepted);
      stream.next_layer().async_handshake(net::ssl::stream_base::server, [&](error_code secured) {
        if (secured) return fail("tls handshake", secured);
        stream.async_accept([&](error_code upgraded) {
          if (upgraded) return fail("websocket handshake", upgraded);
          stream.async_read(buffer, [&](error_code read, std::size_t) {
            if (read) return fail("read", read);
            arrival = Arrival{Clock::now(), beast::buffers_to_string(buffer.data())};
            stream.async_close(ws::close_code::normal, [](error_code) {});
          });
        });
      });
    });
    io_.restart();
    io_.run_for(timeout);
    if (!io_.stopped()) {
      // Out of time: abort what is pending and let the handlers see it before they go.
      error_code ignored;
      acceptor_.cancel(ignored);
      beast::get_lowest_layer(stream).close(ignored);
      io_.restart();
      io_.run();
      if (failure.empty()) failure = "no message in time";
    }
    return arrival;
  }

 private:
  net::io_context io_;
  net::ssl::context tls_{net::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
};

struct LaunchFigures {
  std::vector<double> program_ms, bare_ms;
  std::vector<double> program_rss_kib, bare_rss_kib;
  std::vector<double> program_cpu_ms, bare_cpu_ms;  // user + system, launch to exit
  std::vector<double> program_faults, bare_faults;  // minor page faults, launch to exit
  // The program's own log splits its time to VERSION: exec to its first log line (loader,
  // static initialisation, log set-up), then to the "Support" line (state file and
  // configuration), then to VERSION at the relay (launch checks, components, connecting).
  std::vector<double> to_first_line_ms, to_support_ms, to_version_ms;
  bool ok = true;
};

// The wall-clock time of a log line ("YYYY/MM/DD HH:MM:SS.uuuuuu message", local time).
std::optional<std::chrono::system_clock::time_point> LineTime(const std::string& line) {
  std::tm tm{};
  long micros = 0;
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%ld", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(micros);
}

// The times of the last run's first log line and "Support" line.
std::optional<
    std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
LastRunTimes(const std::string& log) {
  std::size_t start = log.rfind(" -----\n");
  if (start == std::string::npos) return std::nullopt;
  start = log.rfind('\n', start);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t support = log.find(" Support: ", start);
  if (support == std::string::npos) return std::nullopt;
  support = log.rfind('\n', support) + 1;
  auto first = LineTime(log.substr(start, 40));
  auto second = LineTime(log.substr(support, 40));
  if (!first || !second) return std::nullopt;
  return std::make_pair(*first, *second);
}

struct LaunchSamples {
  std::vector<double>& ms;
  std::vector<double>& rss_kib;
  std::vector<double>& cpu_ms;
  std::vector<double>& faults;
};

double CpuMs(const rusage& usage) {
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One launch of one side: exec, the relay's stamp, the child's exit. For the program,
// `phases` also gets the split of its time taken from its log.
bool Launch(StampingRelay& relay, const ChildSetting& setting, bool program, LaunchSamples samples,
            LaunchFigures* phases = nullptr) {
  const std::string port = std::to_string(relay.port());
  std::vector<std::string> argv = program
                                      ? ProgramCommand("kartoz:wss://localhost:" + port + "/relay")
                                      : Wrapped({BareClientPath(), "localhost", port, "/relay"});
  const Clock::time_point exec = Clock::now();
  const auto exec_wall = std::chrono::system_clock::now();
  testing::Process child = StartChild(argv, setting);
  std::string failure;
  std::optional<StampingRelay::Arrival> arrival = relay.ServeOne(30s, failure);
  std::optional<Exit> exit = WaitExit(child, 30s);
  if (!arrival || arrival->text != kVersion || !exit || exit->status != 0) {
    std::fprintf(stderr, "%s launch failed: %s; message %s; exit %d\n%s\n",
                 program ? "program" : "bare client", failure.c_str(),
                 arrival ? arrival->text.c_str() : "(none)", exit ? exit->status : -1,
                 testing::ReadFile(setting.output()).c_str());
    return false;
  }
  samples.ms.push_back(Ms(arrival->at - exec));
  samples.rss_kib.push_back(static_cast<double>(exit->usage.ru_maxrss));
  samples.cpu_ms.push_back(CpuMs(exit->usage));
  samples.faults.push_back(static_cast<double>(exit->usage.ru_minflt));
  if (phases != nullptr) {
    if (auto times = LastRunTimes(setting.Log())) {
      auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
      const double first = ms(times->first - exec_wall), support = ms(times->second - exec_wall);
      phases->to_first_line_ms.push_back(first);
      phases->to_support_ms.push_back(support - first);
      phases->to_version_ms.push_back(samples.ms.back() - support);
    }
  }
  return true;
}

LaunchFigures MeasureLaunch(const std::string& pcsc_socket, int runs) {
  StampingRelay relay;
  ChildSetting program_setting(pcsc_socket), bare_setting(pcsc_socket);
  LaunchFigures f;
  // One unmeasured launch each: the program's first run makes its directories and state
  // file, and both warm the page cache.
  std::vector<double> ignored_ms, ignored_rss, ignored_cpu, ignored_faults;
  LaunchSamples ignored{ignored_ms, ignored_rss, ignored_cpu, ignored_faults};
  if (!Launch(relay, program_setting, true, ignored) ||
      !Launch(relay, bare_setting, false, ignored)) {
    f.ok = false;
    return f;
  }
  for (int i = 0; i < runs && f.ok; ++i) {
    // Alternate which side goes first, so neither always follows the other.
    bool program_first = i % 2 == 0;
    for (bool program : {program_first, !program_first}) {
      LaunchSamples samples =
          program
              ? LaunchSamples{f.program_ms, f.program_rss_kib, f.program_cpu_ms, f.program_faults}
              : LaunchSamples{f.bare_ms, f.bare_rss_kib, f.bare_cpu_ms, f.bare_faults};
      f.ok = f.ok && Launch(relay, program ? program_setting : bare_setting, program, samples,
                            program ? &f : nullptr);
    }
  }
  return f;
}

// Thread count, CPU time in ns and context switches of a running process, summed over its
// threads; and its user+system time in clock ticks from /proc/<pid>/stat.
struct CpuSample {
  long ticks = 0;
  long long run_ns = 0;
  long long switches = 0;
  int threads = 0;
  Clock::time_point at;
};

CpuSample SampleCpu(pid_t pid) {
  CpuSample s;
  s.at = Clock::now();
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) s.ticks += std::stol(field);
  }
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(task_dir)) {
    ++s.threads;
    std::istringstream schedstat(testing::ReadFile(task.path() / "schedstat"));
    long long ns = 0;
    schedstat >> ns;
    s.run_ns += ns;
    std::istringstream status(testing::ReadFile(task.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        s.switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return s;
}

// Resident memory of a running process by what it maps, largest first: where the RSS goes.
void PrintMemoryMap(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> rss_kib;
  std::string line, current;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
        line.find(':') > 20) {
      // "start-end perms offset dev inode   path"
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode, path;
      header >> range >> perms >> offset >> dev >> inode;
      std::getline(header, path);
      path.erase(0, path.find_first_not_of(' '));
      current = path.empty() ? "[anonymous: heap arenas, thread stacks]"
                             : std::filesystem::path(path).filename().string();
      if (path == "[heap]" || path == "[stack]") current = path;
    } else if (line.rfind("Rss:", 0) == 0) {
      rss_kib[current] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  long total = 0;
  for (const auto& [name, kib] : rss_kib) {
    sorted.emplace_back(kib, name);
    total += kib;
  }
  std::sort(sorted.rbegin(), sorted.rend());
  std::printf("  resident memory by mapping (total %ld KiB):\n", total);
  for (const auto& [kib, name] : sorted) {
    if (kib >= 64) std::printf("    %6ld KiB  %s\n", kib, name.c_str());
  }
  // File-backed pages are mostly shared libraries' code, shared with every process that
  // maps them; Pss and the private pages say what this process alone costs.
  std::istringstream status(testing::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM", 0) == 0 || line.rfind("VmRSS", 0) == 0 || line.rfind("Rss", 0) == 0 ||
        line.rfind("Threads", 0) == 0) {
      std::printf("    %s\n", line.c_str());
    }
  }
  std::istringstream rollup(testing::ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0 || line.rfind("Private_", 0) == 0)
      std::printf("    %s\n", line.c_str());
  }
}

bool WaitForText(const testing::WsPeer& peer, const std::string& text, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  do {
    for (const testing::WsRecord& m : peer.Messages()) {
      if (m.data.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return false;
}

std::string EndpointRequest(const std::string& endpoint) {
  return testing::wire::EndpointRequest(7, endpoint);
}

// A whole run: launch, CONNECTED, READY, one session with one batch and a close
// notification, DISCONNECTED, exit. The peak RSS of the process, in KiB; 0 on failure.
long SessionPeakRss(const std::string& pcsc_socket, bool show_map) {
  testing::WsScript sam;
  sam.SendText(testing::wire::DeviceInfoRequest(2))
      .Recv()
      .SendText(testing::wire::ApduBatch(1, std::vector<Bytes>(kSessionBatch, kRead)))
      .Recv()
      .SendText(testing::wire::CloseSuccess(R"({"done":true})"))
      .Close(1000);
  testing::WsPeer sam_peer(sam, testing::WsPeerOptions().Tls().Subprotocols({"kartoz1.1"}));
  testing::WsScript relay;
  relay.Recv()
      .SendText(kConnected)
      .RecvUntil("READY")
      .SendText(EndpointRequest(sam_peer.Url("/sam")))
      .RecvUntil(R"("id":7)", 30)
      .Sleep(show_map ? 1 : 0)
      .SendText(kDisconnected)
      .WaitClose();
  testing::WsPeer relay_peer(relay, testing::WsPeerOptions().Tls());

  ChildSetting setting(pcsc_socket);
  testing::Process program =
      StartChild(ProgramCommand("kartoz:" + relay_peer.Url("/relay")), setting);
  if (show_map && WaitForText(relay_peer, R"("id":7)", 30s)) {
    std::printf("  after the session, before DISCONNECTED:\n");
    PrintMemoryMap(program.pid());
  }
  std::optional<Exit> exit = WaitExit(program, 60s);
  sam_peer.WaitExit(10s);
  auto sam_messages = sam_peer.Messages();
  bool answered =
      sam_messages.size() == 2 && sam_messages[1].data.rfind(R"({"id":1,"arguments":[)", 0) == 0;
  bool succeeded = WaitForText(relay_peer, R"("finish_status":"SUCCESS")", 1s);
  if (!exit || exit->status != 0 || !answered || !succeeded) {
    std::fprintf(stderr,
                 "session run failed (exit %d, batch answered %d, page told SUCCESS %d)\n%s\n",
                 exit ? exit->status : -1, answered, succeeded, setting.Log().c_str());
    return 0;
  }
  return exit->usage.ru_maxrss;
}

struct IdleFigures {
  double cpu_ms = -1;  // from schedstat, ns resolution
  long ticks = -1;     // from /proc/<pid>/stat
  double wall_s = 0;
  long long switches = 0;
  int threads = 0;
};

// Connected, card monitor started with a card in the reader, no traffic: CPU used by the
// program over `idle` seconds.
IdleFigures MeasureIdle(const std::string& pcsc_socket, int idle) {
  testing::WsScript relay;
  relay.Recv()
      .SendText(kConnected)
      .RecvUntil("READY")
      .Sleep(idle + 5)
      .SendText(kDisconnected)
      .WaitClose();
  testing::WsPeer relay_peer(relay, testing::WsPeerOptions().Tls());
  ChildSetting setting(pcsc_socket);
  testing::Process program =
      StartChild(ProgramCommand("kartoz:" + relay_peer.Url("/relay")), setting);
  IdleFigures f;
  if (!WaitForText(relay_peer, "READY", 30s)) {
    std::fprintf(stderr, "the program did not report READY\n%s\n", setting.Log().c_str());
    return f;
  }
  // Let the monitor finish the pass that sent READY and settle in its next wait.
  std::this_thread::sleep_for(1s);
  CpuSample before = SampleCpu(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  CpuSample after = SampleCpu(program.pid());
  std::printf("  while idle:\n");
  PrintMemoryMap(program.pid());
  std::optional<Exit> exit = WaitExit(program, 30s);
  if (!exit || exit->status != 0) {
    std::fprintf(stderr, "idle run did not end cleanly (exit %d)\n%s\n", exit ? exit->status : -1,
                 setting.Log().c_str());
    return f;
  }
  f.cpu_ms = static_cast<double>(after.run_ns - before.run_ns) / 1e6;
  f.ticks = after.ticks - before.ticks;
  f.wall_s = std::chrono::duration<double>(after.at - before.at).count();
  f.switches = after.switches - before.switches;
  f.threads = after.threads;
  return f;
}

}  // namespace

int main() {
  const int runs = EnvInt("KARTOZWEB_BENCH_RUNS", 30);
  const int idle = EnvInt("KARTOZWEB_BENCH_IDLE_SECONDS", 60);
  testing::TlsFiles::Get();
  testing::PcscdFixture pcscd;
  testing::VirtualCard card(pcscd.CardPort());
  card.SetHandler([](const Bytes&) {
    Bytes response(34, 0x5A);
    response[32] = 0x90;
    response[33] = 0x00;
    return response;
  });
  if (!card.Insert() || !pcsc::testing::WaitForCard(pcscd.ReaderName(), true)) {
    std::fprintf(stderr, "virtual card not seen by pcscd\n%s", pcscd.Log().c_str());
    return 1;
  }
  int failures = 0;

  std::printf(
      "== exec to VERSION at a loopback TLS relay: the program vs a bare Beast client, %d runs "
      "each\n",
      runs);
  LaunchFigures launch = MeasureLaunch(pcscd.SocketPath(), runs);
  if (launch.ok) {
    auto range = [](const std::vector<double>& v) {
      return Format("%.2f", *std::min_element(v.begin(), v.end())) + " .. " +
             Format("%.2f", *std::max_element(v.begin(), v.end()));
    };
    double ours = Median(launch.program_ms), bare = Median(launch.bare_ms);
    const char* line =
        "  %-12s median %.2f ms (min .. max %s ms); whole run, medians: CPU %.2f ms, %.0f page "
        "faults, peak RSS %.0f KiB\n";
    std::printf(line, "program:", ours, range(launch.program_ms).c_str(),
                Median(launch.program_cpu_ms), Median(launch.program_faults),
                Median(launch.program_rss_kib));
    std::printf(line, "bare client:", bare, range(launch.bare_ms).c_str(),
                Median(launch.bare_cpu_ms), Median(launch.bare_faults),
                Median(launch.bare_rss_kib));
    std::printf(
        "  program, medians: exec to first log line %.2f ms, then to the Support line %.2f ms, "
        "then to VERSION "
        "at the relay %.2f ms\n",
        Median(launch.to_first_line_ms), Median(launch.to_support_ms),
        Median(launch.to_version_ms));
    std::printf("  run by run (ms), in launch order:");
    for (std::size_t i = 0; i < launch.program_ms.size(); ++i) {
      std::printf(" %.1f/%.1f", launch.program_ms[i], launch.bare_ms[i]);
    }
    std::printf("  (program/bare)\n");
    TableRow("exec to VERSION at the relay (median of " + std::to_string(runs) + ", alternated)",
             Format("%.2f ms", ours), Format("%.2f ms", bare), Format("%.2fx", ours / bare),
             "<= 1.2x", ours / bare <= 1.2);
  } else {
    ++failures;
  }

  std::printf(
      "== peak RSS of a whole run with one session (batch of %zu APDUs, close notification)\n",
      kSessionBatch);
  std::vector<double> peaks;
  for (int i = 0; i < 3; ++i) {
    long peak = SessionPeakRss(pcscd.SocketPath(), i == 0);
    if (peak <= 0) break;
    peaks.push_back(static_cast<double>(peak));
    std::printf("  run %d: ru_maxrss %ld KiB\n", i + 1, peak);
  }
  if (peaks.size() == 3 && launch.ok) {
    double peak = *std::max_element(peaks.begin(), peaks.end());
    double bare = Median(launch.bare_rss_kib);
    TableRow("peak RSS, launch to exit with one session (max of 3)", Format("%.0f KiB", peak),
             Format("%.0f KiB", bare) + " (bare client)", Format("%.2f MiB", peak / 1024),
             "< 8 MiB", peak < 8 * 1024);
  } else {
    ++failures;
  }

  std::printf(
      "== CPU time of the connected, idle program over %d s (card monitor watching a card)\n",
      idle);
  IdleFigures f = MeasureIdle(pcscd.SocketPath(), idle);
  if (f.cpu_ms >= 0) {
    std::printf(
        "  %.3f ms on CPU (schedstat), %ld clock ticks (utime+stime), %lld context switches, %d "
        "threads, over %.1f s\n",
        f.cpu_ms, f.ticks, f.switches, f.threads, f.wall_s);
    TableRow("CPU time while connected and idle",
             Format("%.3f ms", f.cpu_ms) + Format(" (%.0f ticks)", static_cast<double>(f.ticks)),
             "-", Format("%.1f s wall", f.wall_s), "near zero (< 10 ms)", f.cpu_ms < 10);
  } else {
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
