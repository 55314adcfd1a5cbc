// One APDU batch through a whole session (server request over TLS, the session relaying
// each command to the card, one response message back) against the same commands sent
// straight with SCardTransmit, in the same run. The server is in-process so that what is
// measured is the session's cost, not a slow peer's; it is the server's cost too, which a
// real, remote server does not add to ours.
//
// The machine these run on is shared, and its load moves the time of one exchange with
// the card by a factor of two. So the two sides are measured in pairs: each iteration sends
// one batch through the session to one virtual card and the same batch straight to a twin
// card in the reader's other slot, back to back, the two in turn first. The cards swap
// slots between calls, so a difference between the slots does not count for either side.
//
// Printed per batch size: session time / direct time over all pairs, median and minimum
// over the repetitions; and the median of the ratios of single pairs, which goes into
// bench/run's table.
#include <benchmark/benchmark.h>
#include <winscard.h>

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
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pcsc/context.hpp"
#include "sdk/client.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/messages.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"

namespace {

using namespace kartozweb;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const Bytes kRead{0x00, 0xB0, 0x00, 0x00, 0x20};  // answered with 32 bytes and 90 00

Bytes ReadAnswer() {
  Bytes response(34, 0x5A);
  response[32] = 0x90;
  response[33] = 0x00;
  return response;
}

std::string Batch(std::size_t size) {
  return testing::wire::ApduBatch(1, std::vector<Bytes>(size, kRead));
}

std::string BatchAnswer(std::size_t size) {
  return testing::wire::ApduAnswers(1, std::vector<Bytes>(size, ReadAnswer())) + "\n";
}

struct Setup {
  testing::PcscdFixture pcscd;
  testing::VirtualCard cards[2] = {testing::VirtualCard{pcscd.CardPort(0, 0)},
                                   testing::VirtualCard{pcscd.CardPort(0, 1)}};
  pcsc::Context context;
  std::unique_ptr<sdk::Client> client;
  net::io_context io;
  net::ssl::context tls{net::ssl::context::tls_server};
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
};
Setup* setup = nullptr;

// The server's side of one session, played synchronously on the benchmark's thread while
// the session runs on a thread of its own.
class ServerSide {
 public:
  explicit ServerSide(const std::string& reader) : stream_(setup->io, setup->tls) {
    std::string url =
        "wss://localhost:" + std::to_string(setup->acceptor.local_endpoint().port()) + "/bench";
    session_ =
        std::thread([this, url, reader] { outcome_ = setup->client->DoSession(reader, url); });
    error_code ec;
    setup->acceptor.accept(beast::get_lowest_layer(stream_), ec);
    if (!ec) stream_.next_layer().handshake(net::ssl::stream_base::server, ec);
    if (!ec) {
      stream_.set_option(ws::stream_base::decorator([](ws::response_type& response) {
        response.set(beast::http::field::sec_websocket_protocol, sdk::kSubprotocol);
      }));
      stream_.text(true);
      stream_.accept(ec);
    }
    if (ec) failure_ = "server side: " + ec.message();
  }

  ~ServerSide() {
    error_code ec;
    beast::get_lowest_layer(stream_).close(ec);
    if (session_.joinable()) session_.join();
  }

  const std::string& failure() const { return failure_; }

  // One request, one answer; the answer's text, or empty when the exchange failed.
  std::string Exchange(const std::string& request) {
    error_code ec;
    stream_.write(net::buffer(request), ec);
    if (!ec) stream_.read(buffer_, ec);
    if (ec) {
      failure_ = "exchange: " + ec.message();
      return {};
    }
    std::string answer = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return answer;
  }

  // Ends the session as a server does; whether the session came back with the verdict.
  bool Finish() {
    error_code ec;
    stream_.write(net::buffer(testing::wire::CloseSuccess()), ec);
    if (!ec) stream_.close(ws::close_code::normal, ec);
    session_.join();
    return outcome_.has_value();
  }

 private:
  ws::stream<net::ssl::stream<tcp::socket>> stream_;
  beast::flat_buffer buffer_;
  std::thread session_;
  Expected<sdk::Result> outcome_ = Fail(sdk::Error::Disconnected);
  std::string failure_;
};

// The same commands straight to a card of our own, connected as the session connects.
class DirectSide {
 public:
  explicit DirectSide(const std::string& reader) {
    rv_ = SCardConnect(setup->context.handle(), reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol_);
  }
  ~DirectSide() {
    if (card_ != 0) SCardDisconnect(card_, SCARD_RESET_CARD);
  }

  // Sends the batch; a failure's text, or empty.
  const char* Send(std::size_t size) {
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    for (std::size_t i = 0; i < size && rv_ == SCARD_S_SUCCESS; ++i) {
      DWORD length = sizeof response_;
      rv_ = SCardTransmit(card_, pci, kRead.data(), static_cast<DWORD>(kRead.size()), nullptr,
                          response_, &length);
      benchmark::DoNotOptimize(response_);
    }
    return rv_ == SCARD_S_SUCCESS ? nullptr : pcsc_stringify_error(rv_);
  }

 private:
  SCARDHANDLE card_ = 0;
  DWORD protocol_ = 0;
  LONG rv_ = SCARD_S_SUCCESS;
  BYTE response_[MAX_BUFFER_SIZE_EXTENDED];
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Session time / direct time of every measured pair, by batch size, over all repetitions
// (the library's own sizing runs included: they are measured the same way).
// A burst of load from elsewhere on the machine lands in a few pairs; their median is
// what the batch costs when both sides see the same machine.
std::map<std::size_t, std::vector<double>> pair_ratios;

void BM_SessionVersusDirect(benchmark::State& state) {
  static int calls = 0;
  const int session_slot = calls++ % 2;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string request = Batch(size);
  const std::string expected = BatchAnswer(size);

  ServerSide server(setup->pcscd.ReaderName(0, session_slot));
  if (!server.failure().empty()) return state.SkipWithError(server.failure().c_str());
  auto direct = std::make_unique<DirectSide>(setup->pcscd.ReaderName(0, 1 - session_slot));
  // The session connects to the card only after the opening handshake: one batch on each
  // side before the clock starts keeps connecting and the cards' power-up out of it.
  if (server.Exchange(request) != expected) {
    return state.SkipWithError(("first batch failed: " + server.failure()).c_str());
  }
  if (const char* failure = direct->Send(size)) return state.SkipWithError(failure);

  Clock::duration session_time{}, direct_time{};
  // Which side goes first alternates from pair to pair: the side that follows the other
  // finds the card and the service just used, and the first one does not.
  bool session_first = true;
  for (auto _ : state) {
    std::string answer;
    const char* failure = nullptr;
    Clock::duration session_once{}, direct_once{};
    for (bool session : {session_first, !session_first}) {
      Clock::time_point start = Clock::now();
      if (session) {
        answer = server.Exchange(request);
        session_once = Clock::now() - start;
      } else {
        failure = direct->Send(size);
        direct_once = Clock::now() - start;
      }
    }
    session_first = !session_first;
    if (answer != expected || failure != nullptr) {
      state.SkipWithError(failure != nullptr ? failure
                                             : ("unexpected answer: " + server.failure()).c_str());
      break;
    }
    session_time += session_once;
    direct_time += direct_once;
    pair_ratios[size].push_back(Seconds(session_once) / Seconds(direct_once));
    state.SetIterationTime(Seconds(session_once));
  }
  if (!server.Finish() && !state.error_occurred())
    state.SkipWithError("the session did not return the verdict");
  auto iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["session_us"] = Seconds(session_time) * 1e6 / iterations;
  state.counters["direct_us"] = Seconds(direct_time) * 1e6 / iterations;
  state.counters["ratio"] =
      direct_time.count() > 0 ? Seconds(session_time) / Seconds(direct_time) : 0;
}
BENCHMARK(BM_SessionVersusDirect)->Arg(1)->Arg(16)->Arg(64)->UseManualTime();

// Keeps each repetition's ratio, for the summary printed at the end.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Repetitions& r = sizes_[run.run_name.args];
      r.ratios.push_back(run.counters.at("ratio"));
      r.session_us.push_back(run.counters.at("session_us"));
      r.direct_us.push_back(run.counters.at("direct_us"));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    for (const char* size : {"1", "16", "64"}) {
      auto it = sizes_.find(size);
      if (it == sizes_.end() || it->second.ratios.empty()) continue;
      const Repetitions& r = it->second;
      std::printf(
          "batch of %2s: session / direct = %.3f median, %.3f min over %zu repetitions "
          "(median %.1f us vs %.1f us per batch)\n",
          size, Median(r.ratios), *std::min_element(r.ratios.begin(), r.ratios.end()),
          r.ratios.size(), Median(r.session_us), Median(r.direct_us));
    }
    // One line per size for bench/run's summary table: what, ours, baseline, value, aim.
    for (const char* size : {"1", "16", "64"}) {
      auto it = sizes_.find(size);
      auto pairs = pair_ratios.find(static_cast<std::size_t>(std::stoul(size)));
      if (it == sizes_.end() || it->second.ratios.empty() || pairs == pair_ratios.end()) continue;
      const Repetitions& r = it->second;
      const double ratio = Median(pairs->second);
      std::printf("batch of %2s: median over all %zu pairs of session / direct = %.3f\n", size,
                  pairs->second.size(), ratio);
      const double aim = Aim(size);
      std::printf(
          "table-row\tbatch of %s APDUs: SAM session vs SCardTransmit (median of %zu pairs; per "
          "batch: "
          "median of repetitions)\t%.1f us\t%.1f us\t%.3fx\t<= %.2fx: %s\n",
          size, pairs->second.size(), Median(r.session_us), Median(r.direct_us), ratio, aim,
          ratio <= aim ? "met" : "MISSED");
    }
  }

 private:
  struct Repetitions {
    std::vector<double> ratios, session_us, direct_us;
  };
  // What the session may add to the card's own time: a fixed cost per batch (a message
  // each way over TLS), which weighs less the more APDUs share it.
  static double Aim(std::string_view size) {
    return size == "1" ? 1.25 : size == "16" ? 1.05 : 1.03;
  }
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, Repetitions> sizes_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the session trusts the test CA through the environment.
  const testing::TlsFiles& files = testing::TlsFiles::Trusted();
  // Many short repetitions; flags given on the command line still win.
  std::string defaults[] = {"--benchmark_repetitions=15", "--benchmark_min_time=0.2"};
  std::vector<char*> args(argv, argv + argc);
  for (std::string& flag : defaults) args.insert(args.begin() + 1, flag.data());
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());

  Setup s;
  setup = &s;
  s.tls.use_certificate_chain_file(files.server_cert);
  s.tls.use_private_key_file(files.server_key, net::ssl::context::pem);
  for (int slot = 0; slot < 2; ++slot) {
    s.cards[slot].SetHandler([](const Bytes&) { return ReadAnswer(); });
    if (!s.cards[slot].Insert() || !pcsc::testing::WaitForCard(s.pcscd.ReaderName(0, slot), true)) {
      std::fprintf(stderr, "virtual card not seen by pcscd\n%s", s.pcscd.Log().c_str());
      return 1;
    }
  }
  auto context = pcsc::Context::Establish();
  auto client = sdk::Client::NewClient(
      "1.4.0", "", pcsc::RealApi(),
      sdk::Client::Options{
          [](std::string_view) -> std::optional<std::string> { return std::nullopt; }});
  if (!context || !client) {
    std::fprintf(stderr, "no smart-card context\n");
    return 1;
  }
  s.context = std::move(*context);
  s.client = std::move(*client);

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintSummary();
  return 0;
}
