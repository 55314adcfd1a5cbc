// The example nginx configuration of the relay's package (packaging/relay/nginx-relay.conf)
// in front of two relay instances: a few hundred channels, each with a page and a helper
// that connect through nginx one after the other (either end first) and exchange their
// messages. Each instance's /metrics must then show that every channel was paired and
// ended on exactly one instance, and that both instances took channels.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_instance.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kChannels = 300;

// The packaged example with this test's ports, certificate and instances; every place the
// test changes must be in the example, so that what runs here is what the package ships.
std::string ExampleConfig(std::uint16_t port, const RelayInstance& a, const RelayInstance& b) {
  std::string config = ReadFile(SourceDir() / "packaging" / "relay" / "nginx-relay.conf");
  const TlsFiles& tls = TlsFiles::Get();
  const std::string upstream_a = "127.0.0.1:" + std::to_string(a.port());
  const std::string upstream_b = "127.0.0.1:" + std::to_string(b.port());
  struct Change {
    std::string from, to;
    int count;
  };
  const Change changes[] = {
      {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;", 1},
      {"listen [::]:443 ssl;", "", 1},
      {"server_name relay.example.org;", "server_name localhost;", 1},
      {"/etc/ssl/certs/relay.example.org.pem", tls.server_cert, 1},
      {"/etc/ssl/private/relay.example.org.key", tls.server_key, 1},
      {"127.0.0.1:8081", upstream_a, 2},
      {"127.0.0.1:8082", upstream_b, 2},
  };
  for (const Change& c : changes) {
    EXPECT_EQ(ReplaceAll(config, c.from, c.to), c.count) << "in nginx-relay.conf: " << c.from;
  }
  return config;
}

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

TEST(RelayScaleTest, EveryChannelPairsOnOneInstanceBehindNginx) {
  RelaySettings settings;
  settings.secret = NewSecret();
  RelayInstance a(settings);
  RelayInstance b(settings);
  const std::uint16_t port = FreeTcpPort();
  Nginx nginx(ExampleConfig(port, a, b), port);

  TempDir dir;
  const std::string result = (dir.path() / "result.json").string();
  Process client = Process::Start(
      {"/usr/bin/python3", (SourceDir() / "tests" / "tools" / "relay_channels.py").string(), "--url",
       "wss://localhost:" + std::to_string(port), "--ca", TlsFiles::Get().ca, "--origin", std::string(kRelayTestOrigin),
       "--secret-file", a.secrets_path(), "--channels", std::to_string(kChannels), "--result", result},
      {.env = {}, .output_path = (dir.path() / "client.log").string(), .working_dir = {}});
  int status = client.WaitFor(240s);
  ASSERT_EQ(status, 0) << ReadFile(dir.path() / "client.log") << ReadFile(result) << "\nnginx:\n"
                       << nginx.ErrorLog() << "\nrelay a:\n" << a.Log() << "\nrelay b:\n" << b.Log();

  int total = 0;
  for (const RelayInstance* relay : {&a, &b}) {
    const std::string metrics = SettledMetrics(*relay);
    SCOPED_TRACE(metrics);
    EXPECT_EQ(Sample(metrics, "kartozweb_relay_channels_waiting"), 0);
    EXPECT_EQ(Sample(metrics, "kartozweb_relay_channels_paired"), 0);
    // Per channel the page sent one request, the helper VERSION and one answer, and the
    // page left: a channel whose ends had been split over the instances would have timed
    // out on both, unpaired.
    const double channels = Sample(metrics, R"(kartozweb_relay_messages_total{direction="page_to_helper"})");
    EXPECT_EQ(Sample(metrics, R"(kartozweb_relay_messages_total{direction="helper_to_page"})"), 2 * channels);
    EXPECT_EQ(Sample(metrics, R"(kartozweb_relay_channels_closed_total{reason="page_left"})"), channels);
    EXPECT_EQ(Sample(metrics, R"(kartozweb_relay_channels_closed_total{reason="helper_not_started"})"), 0);
    EXPECT_EQ(Sample(metrics, R"(kartozweb_relay_channels_closed_total{reason="page_not_started"})"), 0);
    for (const char* refused : {"400", "401", "403", "404", "409", "503"}) {
      EXPECT_EQ(Sample(metrics, std::string(R"(kartozweb_relay_refusals_total{status=")") + refused + "\"}"), 0)
          << refused;
    }
    EXPECT_GT(channels, 0) << "an instance took no channel";
    total += static_cast<int>(channels);
  }
  EXPECT_EQ(total, kChannels);
}

}  // namespace
}  // namespace kartozweb::testing
