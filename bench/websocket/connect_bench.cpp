// Time from nothing to the first message over loopback TLS: through our connection layer
// (own io thread, proxy selection, our teardown) and through a bare Beast client doing the
// same steps on the caller's thread. Both build a fresh TLS context per connection, as the
// connection layer does. Prints the ratio of the two.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <iostream>
#include <map>
#include <memory>

#include "tests/support/tls_files.hpp"
#include "tests/support/ws_peer.hpp"
#include "websocket/connection.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using kartozweb::testing::WsPeer;
using kartozweb::testing::WsPeerOptions;
using kartozweb::testing::WsScript;

// One peer for the whole run, serving every connection the benchmarks make.
WsPeer& Peer() {
  static WsPeer peer(WsScript().SendText("first"), WsPeerOptions().Tls().Connections(1 << 30));
  return peer;
}

void OurConnection(benchmark::State& state) {
  std::string url = Peer().Url("/");
  kartozweb::websocket::Options options;
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  for (auto _ : state) {
    kartozweb::websocket::Connection conn;
    if (auto failure = conn.Open(url, options)) {
      state.SkipWithError(failure->text.c_str());
      return;
    }
    auto message = conn.Read();
    if (!message) {
      state.SkipWithError(message.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(message->data);
  }
}

void BareBeast(benchmark::State& state) {
  std::string port = std::to_string(Peer().port());
  for (auto _ : state) {
    net::io_context io;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(net::ssl::verify_peer);
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
    net::ip::tcp::resolver resolver(io);
    beast::error_code ec;
    beast::get_lowest_layer(ws).connect(resolver.resolve("localhost", port), ec);
    if (!ec) ws.next_layer().handshake(net::ssl::stream_base::client, ec);
    if (!ec) ws.handshake("localhost:" + port, "/", ec);
    beast::flat_buffer buffer;
    if (!ec) ws.read(buffer, ec);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(buffer.size());
  }
}

BENCHMARK(OurConnection)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BareBeast)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the mean time per connection of each benchmark to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Keyed by the function's name, without the "/min_time:..." suffixes.
      std::string name = run.benchmark_name();
      if (run.iterations > 0) means_[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    auto ours = means_.find("OurConnection");
    auto bare = means_.find("BareBeast");
    if (ours == means_.end() || bare == means_.end() || bare->second <= 0) return;
    std::cout << "connect-to-first-message, ours / bare Beast: " << ours->second / bare->second
              << "\n";
  }

 private:
  std::map<std::string, double> means_;
};

}  // namespace

int main(int argc, char** argv) {
  kartozweb::testing::TlsFiles::Trusted();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
