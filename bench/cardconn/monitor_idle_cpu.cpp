// CPU time an idle, started card monitor uses: it should sleep in the service's wait and
// use none. Starts a private pcscd with one reader and a card (the standalone tool, in a
// process of its own, so its answers to the reader's polls are not counted), takes the
// first report, then measures this process's CPU time over ten idle seconds.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "cardmonitor/monitor.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/pcsc/forwarding_api.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

// Counts the monitor's status waits, to show that none begins while idle.
class CountingApi final : public kartozweb::pcsc::testing::ForwardingApi {
 public:
  LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                       DWORD count) override {
    ++waits;
    return inner_.GetStatusChange(context, timeout, states, count);
  }
  std::atomic<int> waits{0};
};

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  using namespace kartozweb;
  testing::PcscdFixture pcscd;
  testing::Process card = testing::Process::Start(
      {"/usr/bin/python3", (testing::SourceDir() / "demo/virtual_card.py").string(), "--port",
       std::to_string(pcscd.CardPort())});
  if (!pcsc::testing::WaitForCard(pcscd.ReaderName(), true)) {
    std::fprintf(stderr, "virtual card not seen by pcscd\n");
    return 1;
  }
  CountingApi api;
  auto monitor = cardmonitor::Monitor::New(api);
  if (!monitor) {
    std::fprintf(stderr, "%s\n", monitor.error().message().c_str());
    return 1;
  }
  (*monitor)->Start();
  std::optional<cardmonitor::Event> first = (*monitor)->Events().Receive();
  if (!first) return 1;
  std::printf("first report: %s %s\n", std::string(cardmonitor::String(first->state)).c_str(),
              first->reader_name.c_str());

  // Let the task finish the pass that sent the report and settle in its next wait.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int waits_before = api.waits;
  double before = ProcessCpuSeconds();
  auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double used = ProcessCpuSeconds() - before;
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  std::printf("idle monitor: %.3f ms CPU over %.1f s; status waits begun meanwhile: %d\n",
              used * 1000, wall, api.waits - waits_before);
  (*monitor)->Destroy();
  return 0;
}
