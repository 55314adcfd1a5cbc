// TransmitApdu against the service's own SCardTransmit, same card, same APDUs, same run.
// The card is a virtual one behind a private pcscd, so both sides pay the same loopback
// round trips; the difference is what the connection adds.
#include <benchmark/benchmark.h>
#include <winscard.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "cardconn/conn.hpp"
#include "pcsc/context.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/virtual_card.hpp"

namespace {

using namespace kartozweb;

// Built in this order, as the card takes its port from pcscd, and torn down in reverse. main
// assigns the context once the card is seen.
struct Setup {
  testing::PcscdFixture pcscd;
  testing::VirtualCard card{pcscd.CardPort()};
  pcsc::Context context;
};
// A benchmark function receives only its State, so it reaches the shared set-up through this
// pointer, which main sets before the benchmarks run.
Setup* setup = nullptr;

const Bytes kRead{0x00, 0xB0, 0x00, 0x00, 0x20};  // answered with 32 bytes and 90 00

void BM_TransmitApdu(benchmark::State& state) {
  // Connecting happens before the loop, so its cost stays out of the figure.
  auto conn = cardconn::Conn::New(setup->context, setup->pcscd.ReaderName());
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  for (auto _ : state) {
    Expected<Bytes> response = conn->TransmitApdu(kRead);
    if (!response) return state.SkipWithError(response.error().message().c_str());
    benchmark::DoNotOptimize(response->data());
  }
}
// Real time, because this thread's CPU time would leave out the wait for pcscd and the card.
BENCHMARK(BM_TransmitApdu)->UseRealTime()->Repetitions(5);

void BM_RawSCardTransmit(benchmark::State& state) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  std::string reader = setup->pcscd.ReaderName();
  LONG rv = SCardConnect(setup->context.handle(), reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return state.SkipWithError(pcsc_stringify_error(rv));
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  static BYTE response[MAX_BUFFER_SIZE_EXTENDED];
  for (auto _ : state) {
    // In and out: the call replaces the buffer's size with the length received, 34 here, so it is
    // set afresh for each exchange.
    DWORD length = sizeof response;
    rv = SCardTransmit(card, pci, kRead.data(), static_cast<DWORD>(kRead.size()), nullptr, response,
                       &length);
    // Leaving by break, not return, lets the disconnect below run; rv keeps the error for the
    // report after it.
    if (rv != SCARD_S_SUCCESS) break;
    benchmark::DoNotOptimize(response);
  }
  SCardDisconnect(card, SCARD_RESET_CARD);
  if (rv != SCARD_S_SUCCESS) state.SkipWithError(pcsc_stringify_error(rv));
}
BENCHMARK(BM_RawSCardTransmit)->UseRealTime()->Repetitions(5);

// Averages the time per iteration over the repetitions of each benchmark, for the ratio
// printed at the end.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates such as mean and median come through here too; adding them would count the
      // repetitions twice.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // The bare function name, without the suffixes for repetitions and real time, so the five
        // repetitions share one key and main can look it up.
        Sum& sum = sums[run.run_name.function_name];
        sum.ns += run.GetAdjustedRealTime();
        ++sum.runs;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a benchmark that was filtered out or failed in each repetition; main then prints
  // no ratio.
  double NsPerOp(const std::string& name) const {
    auto it = sums.find(name);
    return it == sums.end() || it->second.runs == 0 ? 0 : it->second.ns / it->second.runs;
  }

 private:
  struct Sum {
    double ns = 0;
    int runs = 0;
  };
  std::map<std::string, Sum> sums;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  setup = &s;
  // 32 data bytes and the status 90 00, 34 in all, whatever the command.
  s.card.SetHandler([](const Bytes&) {
    Bytes response(34, 0x5A);
    response[32] = 0x90;
    response[33] = 0x00;
    return response;
  });
  if (!s.card.Insert() || !pcsc::testing::WaitForCard(s.pcscd.ReaderName(), true)) {
    std::fprintf(stderr, "virtual card not seen by pcscd\n%s", s.pcscd.Log().c_str());
    return 1;
  }
  s.context = std::move(*pcsc::Context::Establish());
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double ours = reporter.NsPerOp("BM_TransmitApdu");
  double raw = reporter.NsPerOp("BM_RawSCardTransmit");
  if (ours > 0 && raw > 0) {
    std::printf("TransmitApdu / raw SCardTransmit: %.3f (%.1f us vs %.1f us per APDU)\n",
                ours / raw, ours / 1000, raw / 1000);
  }
  return 0;
}
