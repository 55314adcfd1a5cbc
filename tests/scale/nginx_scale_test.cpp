// The example nginx configuration of the relay's package (packaging/relay/nginx-relay.conf)
// in front of two relay instances:
//   - a few hundred channels, each with a page and a stand-in helper that connect through
//     nginx one after the other (either end first) and exchange their messages; each
//     instance's /metrics must then show that every channel was paired and ended on exactly
//     one instance, and that both instances took channels;
//   - the built kartozweb (private pcscd) as the helper of one channel through nginx.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/program.hpp"
#include "tests/relay/relay_peers.hpp"
#include "tests/scale/balancer_examples.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_instance.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kChannels = 300;

// Counters are read once both instances have let every channel go: no channel waiting or
// paired any more (the helpers' sockets are closed by the relay after the page left).
std::string SettledMetrics(const RelayInstance& relay) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string metrics;
  while (std::chrono::steady_clock::now() < deadline) {
    metrics = relay.Get("/metrics").value_or("");
    if (MetricValue(metrics, "kartozweb_relay_channels_waiting") == 0 &&
        MetricValue(metrics, "kartozweb_relay_channels_paired") == 0) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return metrics;
}

double Sample(const std::string& metrics, const std::string& sample) {
  return MetricValue(metrics, sample).value_or(0);
}

// Two instances behind the example, sharing one secret, as an operator runs them.
struct ScaledOut {
  RelaySettings settings = [] {
    RelaySettings s;
    s.secret = NewSecret();
    return s;
  }();
  RelayInstance a{settings}, b{settings};
  std::uint16_t port = FreeTcpPort();
  Nginx nginx{NginxExample(port, a.port(), b.port()), port};

  std::string Url(const std::string& path) const {
    return "wss://localhost:" + std::to_string(port) + path;
  }
};

TEST(RelayScaleTest, EveryChannelPairsOnOneInstanceBehindNginx) {
  ScaledOut relays;

  TempDir dir;
  const std::string result = (dir.path() / "result.json").string();
  Process client = Process::Start(
      {"/usr/bin/python3", (SourceDir() / "tests" / "tools" / "relay_channels.py").string(),
       "--url", relays.Url(""), "--ca", TlsFiles::Get().ca, "--origin",
       std::string(kRelayTestOrigin), "--secret-file", relays.a.secrets_path(), "--channels",
       std::to_string(kChannels), "--result", result},
      {.env = {}, .output_path = (dir.path() / "client.log").string(), .working_dir = {}});
  int status = client.WaitFor(240s);
  ASSERT_EQ(status, 0) << ReadFile(dir.path() / "client.log") << ReadFile(result) << "\nnginx:\n"
                       << relays.nginx.ErrorLog() << "\nrelay a:\n"
                       << relays.a.Log() << "\nrelay b:\n"
                       << relays.b.Log();

  int total = 0;
  for (const RelayInstance* relay : {&relays.a, &relays.b}) {
    const std::string metrics = SettledMetrics(*relay);
    SCOPED_TRACE(metrics);
    EXPECT_EQ(Sample(metrics, "kartozweb_relay_channels_waiting"), 0);
    EXPECT_EQ(Sample(metrics, "kartozweb_relay_channels_paired"), 0);
    // Per channel the page sent one request, the helper VERSION and one answer, and the
    // page left: a channel whose ends had been split over the instances would have timed
    // out on both, unpaired.
    const double channels =
        Sample(metrics, R"(kartozweb_relay_messages_total{direction="page_to_helper"})");
    EXPECT_EQ(Sample(metrics, R"(kartozweb_relay_messages_total{direction="helper_to_page"})"),
              2 * channels);
    EXPECT_EQ(Sample(metrics, R"(kartozweb_relay_channels_closed_total{reason="page_left"})"),
              channels);
    EXPECT_EQ(
        Sample(metrics, R"(kartozweb_relay_channels_closed_total{reason="helper_not_started"})"),
        0);
    EXPECT_EQ(
        Sample(metrics, R"(kartozweb_relay_channels_closed_total{reason="page_not_started"})"), 0);
    for (const char* refused : {"400", "401", "403", "404", "409", "503"}) {
      EXPECT_EQ(Sample(metrics,
                       std::string(R"(kartozweb_relay_refusals_total{status=")") + refused + "\"}"),
                0)
          << refused;
    }
    EXPECT_GT(channels, 0) << "an instance took no channel";
    total += static_cast<int>(channels);
  }
  EXPECT_EQ(total, kChannels);
}

TEST(RelayScaleTest, RealHelperPairsWithAPageThroughNginx) {
  PcscdFixture pcscd;
  ScaledOut relays;
  const std::string id = RandomChannelId();

  WsScript page_script;
  page_script.Recv().RecvUntil(R"("method":"STATE")").Close(1000);
  ClientOptions page_options;
  page_options.origin = std::string(kRelayTestOrigin);
  page_options.protocols = {"kartoz-relay.1"};
  page_options.secret_file = relays.a.secrets_path();
  RelayClient page(relays.Url("/c/" + id + "/page"), page_script, page_options);
  Program helper(pcscd.SocketPath());
  helper.Start(relays.Url("/c/" + id + "/helper"));

  ASSERT_EQ(helper.Wait(), 0) << helper.LogText() << relays.a.Log() << relays.b.Log()
                              << relays.nginx.ErrorLog();
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  const std::vector<std::string> messages = page.Messages();
  ASSERT_GE(messages.size(), 2u) << page.Log();
  EXPECT_EQ(messages[0], R"({"id":null,"method":"VERSION","params":{"version":"1.4.0"}})");
  EXPECT_NE(messages[1].find(R"("method":"STATE")"), std::string::npos) << messages[1];
  EXPECT_TRUE(helper.Logged("main: remote party connected")) << helper.LogText();
  EXPECT_TRUE(helper.Logged("main: remote party disconnected")) << helper.LogText();

  // Both ends met on one instance, which saw the page leave; the other saw nothing.
  const std::string page_left = R"(kartozweb_relay_channels_closed_total{reason="page_left"})";
  const std::string ma = SettledMetrics(relays.a), mb = SettledMetrics(relays.b);
  EXPECT_EQ(Sample(ma, page_left) + Sample(mb, page_left), 1) << ma << mb;
  EXPECT_EQ(Sample(ma, page_left) * Sample(mb, page_left), 0) << ma << mb;
}

}  // namespace
}  // namespace kartozweb::testing
