// APDU batches through a SAM session of the whole program, measured from outside against
// the floor (sam_floor: the least program of the same design) and against SCardTransmit of
// the same APDUs from this process, all in one run.
//
// One in-process TLS SAM server (synchronous, on this thread) times each batch from the
// first byte of the request written to the last of the answer read, and checks every
// answer against the exact expected text, for both programs alike. One cycle runs a
// session of the program (launched by a loopback relay's endpoint request), a session of
// the floor and the direct SCardTransmit batches, in an order that rotates from cycle to
// cycle; each session does a device-information exchange, a warm-up, then for each batch
// size its batches. Per cycle and size the medians of the batch times give the ratios;
// the figures are the medians over the cycles, so a burst of load from elsewhere on the
// shared machine moves one cycle and not the figure.
//
// Also per session: the child's peak RSS (VmHWM once the batches are done; the rusage of
// a child counts the image it was forked from too) and its threads during the batches.
//
// Environment: KARTOZWEB_BENCH_CYCLES (default 7), KARTOZWEB_BENCH_BATCHES (batches per
// size and session, default 200), KARTOZWEB_BENCH_SIDES (any of program,floor,direct;
// default all), KARTOZWEB_BENCH_SIZES (default 1,16,64), KARTOZWEB_BENCH_WRAP (see
// children.hpp; bench/syscalls uses it). Each figure ends in one "table-row" line for
// bench/run's table.
#include <winscard.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/program/children.hpp"
#include "pcsc/context.hpp"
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

const Bytes kRead{0x00, 0xB0, 0x00, 0x00, 0x20};  // answered with 32 bytes and 90 00
constexpr int kWarmUp = 20;

Bytes ReadAnswer() {
  Bytes response(34, 0x5A);
  response[32] = 0x90;
  response[33] = 0x00;
  return response;
}

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::vector<std::string> EnvList(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  std::istringstream items(value != nullptr && *value != '\0' ? value : fallback);
  std::vector<std::string> out;
  for (std::string item; std::getline(items, item, ',');) out.push_back(item);
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

long PeakRssKib(pid_t pid) {
  std::istringstream status(testing::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int Threads(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

// Batch times of one session or one direct run, in µs, by batch size.
using BatchTimes = std::map<std::size_t, std::vector<double>>;

struct SessionRun {
  BatchTimes times;
  long peak_rss_kib = 0;
  int threads = 0;
};

// The SAM server: accepts one session at a time and plays it synchronously.
class SamServer {
 public:
  SamServer() {
    const testing::TlsFiles& files = testing::TlsFiles::Get();
    tls_.use_certificate_chain_file(files.server_cert);
    tls_.use_private_key_file(files.server_key, net::ssl::context::pem);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string Url() const { return "wss://localhost:" + std::to_string(port()) + "/sam"; }

  // Accepts the next session and runs it: device information, warm-up, the batches of
  // each size, the close notification and the closing handshake. A failure's text in
  // `failure`; the times of what ran.
  BatchTimes Serve(const std::vector<std::size_t>& sizes, int batches, pid_t child, int& threads,
                   long& peak_rss_kib, std::string& failure) {
    BatchTimes times;
    auto stream = Accept(failure);
    if (!stream) return times;
    auto exchange = [&](const std::string& request) -> std::string {
      error_code ec;
      stream->write(net::buffer(request), ec);
      if (!ec) stream->read(buffer_, ec);
      if (ec) {
        failure = "exchange: " + ec.message();
        return {};
      }
      std::string answer = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      return answer;
    };
    if (exchange(testing::wire::DeviceInfoRequest(2)).rfind(R"({"id":2,"arguments":{)", 0) != 0) {
      if (failure.empty()) failure = "no device information";
      return times;
    }
    const std::string one = Batch(1), one_answer = Answer(1);
    for (int i = 0; i < kWarmUp; ++i) {
      if (exchange(one) != one_answer) return Failed(times, failure, "warm-up batch");
    }
    threads = Threads(child);
    for (std::size_t size : sizes) {
      const std::string request = Batch(size), expected = Answer(size);
      std::vector<double>& out = times[size];
      for (int i = 0; i < batches; ++i) {
        Clock::time_point start = Clock::now();
        std::string answer = exchange(request);
        Clock::time_point end = Clock::now();
        if (answer != expected) return Failed(times, failure, "batch of " + std::to_string(size));
        out.push_back(Us(end - start));
      }
    }
    peak_rss_kib = PeakRssKib(child);
    error_code ec;
    stream->write(net::buffer(testing::wire::CloseSuccess(R"({"done":true})")), ec);
    if (!ec) stream->close(ws::close_code::normal, ec);
    if (ec) failure = "close: " + ec.message();
    return times;
  }

 private:
  using Stream = ws::stream<net::ssl::stream<tcp::socket>>;

  static std::string Batch(std::size_t size) {
    return testing::wire::ApduBatch(1, std::vector<Bytes>(size, kRead));
  }
  static std::string Answer(std::size_t size) {
    return testing::wire::ApduAnswers(1, std::vector<Bytes>(size, ReadAnswer())) + "\n";
  }
  static BatchTimes& Failed(BatchTimes& times, std::string& failure, const std::string& what) {
    if (failure.empty()) failure = what + ": unexpected answer";
    return times;
  }

  // The connection, TLS and WebSocket handshakes, bounded: the child may never come.
  std::unique_ptr<Stream> Accept(std::string& failure) {
    auto stream = std::make_unique<Stream>(io_, tls_);
    error_code ec;
    acceptor_.async_accept(beast::get_lowest_layer(*stream), [&](error_code accepted) {
      if ((ec = accepted)) return;
      stream->next_layer().async_handshake(net::ssl::stream_base::server, [&](error_code secured) {
        if ((ec = secured)) return;
        stream->set_option(ws::stream_base::decorator([](ws::response_type& response) {
          response.set(beast::http::field::sec_websocket_protocol, "kartoz1.1");
        }));
        stream->async_accept([&](error_code upgraded) { ec = upgraded ? upgraded : error_code{}; });
      });
    });
    io_.restart();
    io_.run_for(30s);
    if (!io_.stopped()) {
      acceptor_.cancel();
      beast::get_lowest_layer(*stream).close();
      io_.restart();
      io_.run();
      failure = "no session within 30 s";
      return nullptr;
    }
    if (ec) {
      failure = "session opening: " + ec.message();
      return nullptr;
    }
    stream->text(true);
    return stream;
  }

  net::io_context io_;
  net::ssl::context tls_{net::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  beast::flat_buffer buffer_;
};

struct Bench {
  testing::PcscdFixture pcscd;
  testing::VirtualCard card{pcscd.CardPort()};
  SamServer server;
  std::vector<std::size_t> sizes;
  int batches = 200;
};

// A whole program run: the relay asks for a session with our server, the session runs,
// the page is told SUCCESS, the relay ends the channel.
std::optional<SessionRun> RunProgram(Bench& b, std::string& failure) {
  testing::WsScript relay;
  relay.Recv()
      .SendText(testing::wire::RelayState("CONNECTED"))
      .RecvUntil("READY")
      .SendText(testing::wire::EndpointRequest(7, b.server.Url()))
      .RecvUntil(R"("id":7)", 300)
      .SendText(testing::wire::RelayState("DISCONNECTED"))
      .WaitClose();
  testing::WsPeer relay_peer(relay, testing::WsPeerOptions().Tls());
  bench::ChildSetting setting(b.pcscd.SocketPath());
  testing::Process child = bench::StartChild(
      bench::Wrapped({bench::ProgramPath(), "kartoz:" + relay_peer.Url("/relay")}), setting);
  SessionRun run;
  run.times =
      b.server.Serve(b.sizes, b.batches, child.pid(), run.threads, run.peak_rss_kib, failure);
  std::optional<bench::Exit> exit = bench::WaitExit(child, 60s);
  relay_peer.WaitExit(10s);
  bool told = false;
  for (const testing::WsRecord& m : relay_peer.Messages())
    told = told || m.data.find(R"("finish_status":"SUCCESS")") != std::string::npos;
  if (failure.empty() && (!exit || exit->status != 0 || !told)) {
    failure = "program run: exit " + std::to_string(exit ? exit->status : -1) +
              ", page told SUCCESS " + std::to_string(told) + "\n" + setting.Log();
  }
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
  run.times =
      b.server.Serve(b.sizes, b.batches, child.pid(), run.threads, run.peak_rss_kib, failure);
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
  const Bytes expected = ReadAnswer();
  auto batch = [&](std::size_t size) {
    for (std::size_t i = 0; i < size && rv == SCARD_S_SUCCESS; ++i) {
      DWORD length = sizeof response;
      rv = SCardTransmit(card, pci, kRead.data(), static_cast<DWORD>(kRead.size()), nullptr,
                         response, &length);
      if (rv == SCARD_S_SUCCESS &&
          !std::equal(expected.begin(), expected.end(), response, response + length)) {
        rv = SCARD_F_UNKNOWN_ERROR;
      }
    }
  };
  SessionRun run;
  for (int i = 0; i < kWarmUp; ++i) batch(1);
  for (std::size_t size : b.sizes) {
    for (int i = 0; i < b.batches && rv == SCARD_S_SUCCESS; ++i) {
      Clock::time_point start = Clock::now();
      batch(size);
      run.times[size].push_back(Us(Clock::now() - start));
    }
  }
  if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS)
    return failure = std::string("direct: ") + pcsc_stringify_error(rv), std::nullopt;
  run.threads = 1;
  return run;
}

std::string Format(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

void TableRow(const std::string& what, const std::string& ours, const std::string& baseline,
              const std::string& value, const std::string& aim) {
  std::printf("table-row\t%s\t%s\t%s\t%s\t%s\n", what.c_str(), ours.c_str(), baseline.c_str(),
              value.c_str(), aim.c_str());
}

std::string Aim(double ratio, double aim) {
  return Format("<= %.2fx: ", aim) + (ratio <= aim ? "met" : "MISSED");
}

}  // namespace

int main() {
  const int cycles = EnvInt("KARTOZWEB_BENCH_CYCLES", 7);
  const std::vector<std::string> sides = EnvList("KARTOZWEB_BENCH_SIDES", "program,floor,direct");
  testing::TlsFiles::Get();
  Bench b;
  b.batches = EnvInt("KARTOZWEB_BENCH_BATCHES", 200);
  for (const std::string& size : EnvList("KARTOZWEB_BENCH_SIZES", "1,16,64"))
    b.sizes.push_back(std::stoul(size));
  b.card.SetHandler([](const Bytes&) { return ReadAnswer(); });
  if (!b.card.Insert() || !pcsc::testing::WaitForCard(b.pcscd.ReaderName(), true)) {
    std::fprintf(stderr, "virtual card not seen by pcscd\n%s", b.pcscd.Log().c_str());
    return 1;
  }
  std::printf("%d cycles of %zu sides, %d batches per size and session\n", cycles, sides.size(),
              b.batches);

  // By side: each cycle's median per size, peak RSS and threads.
  std::map<std::string, std::map<std::size_t, std::vector<double>>> medians;
  std::map<std::string, std::vector<double>> rss, threads;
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
      for (const auto& [size, times] : run->times) medians[side][size].push_back(Median(times));
      rss[side].push_back(static_cast<double>(run->peak_rss_kib));
      threads[side].push_back(run->threads);
    }
    std::printf("cycle %d:", cycle + 1);
    for (const auto& [side, by_size] : medians) {
      for (const auto& [size, values] : by_size)
        std::printf(" %s/%zu %.1f us", side.c_str(), size, values.back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  auto has = [&](const std::string& side) { return medians.count(side) != 0; };
  // The median over the cycles of each cycle's ratio: both sides of a ratio ran minutes apart
  // at most, the cycles spread the load.
  auto ratio = [&](const std::string& ours, const std::string& base, std::size_t size) {
    std::vector<double> r;
    const auto &a = medians[ours][size], &c = medians[base][size];
    for (std::size_t i = 0; i < a.size() && i < c.size(); ++i) r.push_back(a[i] / c[i]);
    return Median(r);
  };
  for (std::size_t size : b.sizes) {
    const double aim = size == 1 ? 1.05 : 1.02;
    if (has("program") && has("floor")) {
      const double r = ratio("program", "floor", size);
      TableRow("batch of " + std::to_string(size) +
                   " APDUs, program vs the floor program (median of " + std::to_string(cycles) +
                   " cycles)",
               Format("%.1f us", Median(medians["program"][size])),
               Format("%.1f us", Median(medians["floor"][size])), Format("%.3fx", r), Aim(r, aim));
    }
    if (has("program") && has("direct")) {
      TableRow(
          "batch of " + std::to_string(size) + " APDUs, program vs SCardTransmit (same cycles)",
          Format("%.1f us", Median(medians["program"][size])),
          Format("%.1f us", Median(medians["direct"][size])),
          Format("%.3fx", ratio("program", "direct", size)), "reported");
    }
    if (has("floor") && has("direct")) {
      std::printf("batch of %zu APDUs, the floor vs SCardTransmit: %.3fx\n", size,
                  ratio("floor", "direct", size));
    }
  }
  if (has("program") && has("floor")) {
    const double program_rss = Median(rss["program"]), floor_rss = Median(rss["floor"]);
    TableRow(
        "peak RSS (VmHWM) of a run with one session (median of " + std::to_string(cycles) + ")",
        Format("%.0f KiB", program_rss), Format("%.0f KiB", floor_rss) + " (floor)",
        Format("%.3fx", program_rss / floor_rss), Aim(program_rss / floor_rss, 1.15));
    TableRow("threads during the batches", Format("%.0f", Median(threads["program"])),
             Format("%.0f", Median(threads["floor"])) + " (floor)", "-", "reported");
  }
  return 0;
}
