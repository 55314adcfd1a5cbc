// The relay of this build as one process on loopback, measured from outside:
//   - it holds KARTOZWEB_BENCH_CHANNELS (default 10,000) paired idle channels at once, two
//     sockets each; every end keeps a read pending, as a real page and helper do, so the
//     relay's pings are answered and a dropped channel is noticed;
//   - resident memory per channel: the relay's RSS once all are paired, less its RSS before
//     the first, divided by the channels;
//   - forwarding latency with all of them held: one more channel whose page sends a
//     message that its helper echoes, page -> relay -> helper -> relay -> page, against the
//     same exchange over one direct loopback WebSocket (page to helper, no relay), the two
//     alternated round trip by round trip; p50 and p99 of each;
//   - the relay's CPU time over a window with every channel idle, and how long SIGTERM
//     takes to close everything.
// Plain ws on loopback: the relay behind a TLS-terminating proxy (TLS would cost both
// sides of the comparison the same per message).
//
// Each figure ends in one tab-separated "table-row" line (what, ours, baseline, value,
// aim) that bench/run gathers into its summary table.
//
// The clients run in two child processes, so that the relay is the one process that needs
// two open files per channel. Its limit is raised to 2 x channels + 32 where the hard limit
// allows (root with CAP_SYS_RESOURCE may raise that too); where it does not, the benchmark
// holds as many channels as fit and says so.
// Environment: KARTOZWEB_BENCH_CHANNELS (default 10000), KARTOZWEB_BENCH_ROUND_TRIPS
// (default 20000), KARTOZWEB_BENCH_IDLE_SECONDS (idle CPU window, default 10).
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/relay_instance.hpp"

namespace {

using namespace kartozweb::testing;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = ws::stream<beast::tcp_stream>;

const std::string kConnected = R"({"id":null,"method":"STATE","params":{"state":"CONNECTED"}})";
const std::string kPageProtocol = "kartoz-relay.1";

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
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
  std::fflush(stdout);
}

// Two sockets per channel on each side, plus room for the rest.
rlim_t RaiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  }
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// User + system CPU time of a process in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Pages connect from 127.0.0.1 and helpers from 127.0.0.2: each source address has its own
// ephemeral ports, so 20,000 connections to one relay port do not use up one range.
net::awaitable<void> Connect(Socket& socket, const tcp::endpoint& relay, const char* source) {
  auto& stream = beast::get_lowest_layer(socket);
  tcp::socket& raw = stream.socket();
  raw.open(tcp::v4());
  int one = 1;
  ::setsockopt(raw.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  raw.bind(tcp::endpoint(net::ip::make_address_v4(source), 0));
  stream.expires_after(10s);
  co_await stream.async_connect(relay, net::use_awaitable);
  stream.expires_never();
  socket.set_option(ws::stream_base::timeout{10s, ws::stream_base::none(), false});
}

void PageHeaders(Socket& socket, const std::string& token) {
  socket.set_option(ws::stream_base::decorator([token](ws::request_type& request) {
    request.set(beast::http::field::origin, kRelayTestOrigin);
    request.set(beast::http::field::sec_websocket_protocol,
                kPageProtocol + ", kartoz-token." + token);
  }));
}

struct Channel {
  explicit Channel(net::io_context& io) : page(io), helper(io) {}
  std::string id;
  Socket page, helper;
  beast::flat_buffer page_buffer, helper_buffer;
};

// Everything the idle channels share on the client side.
struct Fleet {
  net::io_context io;
  tcp::endpoint relay;
  std::string host, secret;
  std::vector<std::unique_ptr<Channel>> channels;
  std::size_t next = 0, paired = 0, failed = 0;
  // Touched by the io thread once the channels are held.
  std::atomic<std::size_t> dropped = 0;
  std::atomic<bool> holding = true;  // false once the relay is told to shut down
  std::string first_failure;

  void Fail(const std::string& what) {
    if (failed++ == 0) first_failure = what;
  }
};

// Keeps a read pending on one end for as long as the channel lives; the end of the read is
// the end of the channel.
void Hold(Fleet& fleet, Socket& socket, beast::flat_buffer& buffer) {
  socket.async_read(buffer, [&fleet, &socket, &buffer](beast::error_code ec, std::size_t) {
    if (!ec) {
      buffer.clear();
      Hold(fleet, socket, buffer);
      return;
    }
    if (fleet.holding) ++fleet.dropped;
  });
}

net::awaitable<void> OpenChannel(Fleet& fleet, Channel& ch) {
  ch.id = RandomChannelId();
  co_await Connect(ch.helper, fleet.relay, "127.0.0.2");
  co_await ch.helper.async_handshake(fleet.host, "/c/" + ch.id + "/helper", net::use_awaitable);
  co_await Connect(ch.page, fleet.relay, "127.0.0.1");
  PageHeaders(ch.page, SignToken(fleet.secret, ch.id, UnixNow() + 300));
  ws::response_type response;
  co_await ch.page.async_handshake(response, fleet.host, "/c/" + ch.id + "/page",
                                   net::use_awaitable);
  if (response[beast::http::field::sec_websocket_protocol] != kPageProtocol) {
    throw std::runtime_error("page: subprotocol " +
                             std::string(response[beast::http::field::sec_websocket_protocol]));
  }
  co_await ch.helper.async_read(ch.helper_buffer, net::use_awaitable);
  std::string first = beast::buffers_to_string(ch.helper_buffer.data());
  if (first != kConnected)
    throw std::runtime_error("helper got " + first + " instead of STATE CONNECTED");
  ch.helper_buffer.clear();
}

// One of several openers running at once, each taking the next channel to open.
net::awaitable<void> Opener(Fleet& fleet) {
  while (fleet.next < fleet.channels.size()) {
    Channel& ch = *fleet.channels[fleet.next++];
    try {
      co_await OpenChannel(fleet, ch);
      ++fleet.paired;
      Hold(fleet, ch.page, ch.page_buffer);
      Hold(fleet, ch.helper, ch.helper_buffer);
    } catch (const std::exception& e) {
      fleet.Fail(std::string(e.what()));
    }
  }
}

// One page and one helper used synchronously from the caller's thread: a message from the
// page, echoed by the helper, back at the page.
class EchoPair {
 public:
  virtual ~EchoPair() = default;
  double RoundTripUs(const std::string& message) {
    auto start = Clock::now();
    page_->write(net::buffer(message));
    helper_->read(helper_buffer_);
    helper_->write(helper_buffer_.data());
    helper_buffer_.clear();
    page_->read(page_buffer_);
    auto end = Clock::now();
    if (beast::buffers_to_string(page_buffer_.data()) != message)
      throw std::runtime_error("echo differs");
    page_buffer_.clear();
    return std::chrono::duration<double, std::micro>(end - start).count();
  }

 protected:
  net::io_context io_;
  std::unique_ptr<Socket> page_, helper_;
  beast::flat_buffer page_buffer_, helper_buffer_;

  // A read that never comes is an error after 10 s, not a hung benchmark.
  static void ReadTimeout(Socket& socket) {
    timeval tv{10, 0};
    ::setsockopt(beast::get_lowest_layer(socket).socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO,
                 &tv, sizeof tv);
  }
};

// The baseline: the page talks to the helper over one direct loopback WebSocket.
class DirectPair : public EchoPair {
 public:
  DirectPair() {
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    helper_ = std::make_unique<Socket>(io_);
    std::thread server([this, &acceptor] {
      acceptor.accept(beast::get_lowest_layer(*helper_).socket());
      helper_->accept();
    });
    page_ = std::make_unique<Socket>(io_);
    beast::get_lowest_layer(*page_).connect(acceptor.local_endpoint());
    page_->handshake("127.0.0.1", "/");
    server.join();
    ReadTimeout(*page_);
    ReadTimeout(*helper_);
  }
};

// The same through the relay: one more channel, opened like the idle ones.
class RelayedPair : public EchoPair {
 public:
  RelayedPair(const tcp::endpoint& relay, const std::string& secret) {
    std::string host = "127.0.0.1:" + std::to_string(relay.port());
    std::string id = RandomChannelId();
    helper_ = std::make_unique<Socket>(io_);
    beast::get_lowest_layer(*helper_).connect(relay);
    helper_->handshake(host, "/c/" + id + "/helper");
    page_ = std::make_unique<Socket>(io_);
    beast::get_lowest_layer(*page_).connect(relay);
    PageHeaders(*page_, SignToken(secret, id, UnixNow() + 300));
    page_->handshake(host, "/c/" + id + "/page");
    ReadTimeout(*page_);
    ReadTimeout(*helper_);
    helper_->read(helper_buffer_);
    if (beast::buffers_to_string(helper_buffer_.data()) != kConnected)
      throw std::runtime_error("no STATE CONNECTED");
    helper_buffer_.clear();
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()));
  return v[std::min(rank, v.size() - 1)];
}

std::string WithThousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

// A client process holding `count` channels, both ends of each: a process may have only
// so many open files, and the relay on the other side needs as many as all clients together.
// It reports "paired P failed F [first failure]" once every channel is open, "dropped D"
// when told to stop holding (a byte on `control`), and exits on the next byte.
[[noreturn]] void ClientMain(const tcp::endpoint& relay, const std::string& secret,
                             std::size_t count, int control, int report) {
  ::alarm(600);  // a relay that never answers must not hang the benchmark
  Fleet fleet;
  fleet.relay = relay;
  fleet.host = "127.0.0.1:" + std::to_string(relay.port());
  fleet.secret = secret;
  for (std::size_t i = 0; i < count; ++i)
    fleet.channels.push_back(std::make_unique<Channel>(fleet.io));
  for (int i = 0; i < 32; ++i) net::co_spawn(fleet.io, Opener(fleet), net::detached);
  // The openers are done once every channel is paired or failed; the pending reads keep
  // the io_context busy after that, so it runs on a thread of its own from here on.
  while (fleet.paired + fleet.failed < count) fleet.io.run_one();
  ::dprintf(report, "paired %zu failed %zu %s\n", fleet.paired, fleet.failed,
            fleet.first_failure.c_str());
  std::thread io_thread([&fleet] { fleet.io.run(); });
  char c;
  (void)!::read(control, &c, 1);
  fleet.holding = false;
  ::dprintf(report, "dropped %zu\n", fleet.dropped.load());
  (void)!::read(control, &c, 1);
  fleet.io.stop();
  io_thread.join();
  ::_exit(0);
}

class ClientProcess {
 public:
  ClientProcess(const tcp::endpoint& relay, const std::string& secret, std::size_t count) {
    int control[2], report[2];
    if (::pipe(control) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      ClientMain(relay, secret, count, control[0], report[1]);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = ::fdopen(report[0], "r");
  }
  ~ClientProcess() {
    ::close(control_);
    std::fclose(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // The next line the client reports; empty when it died.
  std::string Report() {
    char line[512];
    if (std::fgets(line, sizeof line, report_) == nullptr) return {};
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void StopHolding() { (void)!::write(control_, "q", 1); }
  // Tells the client to exit and waits for it. (Not by closing the pipe: clients forked
  // later hold copies of this one's ends.)
  void Finish() {
    (void)!::write(control_, "x", 1);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::FILE* report_ = nullptr;
};

int Run() {
  const std::size_t wanted_channels =
      static_cast<std::size_t>(EnvInt("KARTOZWEB_BENCH_CHANNELS", 10000));
  const int round_trips = EnvInt("KARTOZWEB_BENCH_ROUND_TRIPS", 20000);
  const int idle_seconds = EnvInt("KARTOZWEB_BENCH_IDLE_SECONDS", 10);
  // The relay needs two sockets per channel, two for the latency channel, and its own few
  // (listening socket, epoll, eventfd, timerfd, signal pipe, standard streams): 32 spare.
  const rlim_t limit = RaiseOpenFileLimit(static_cast<rlim_t>(2 * wanted_channels + 32));
  const std::size_t channels = std::min<std::size_t>(wanted_channels, (limit - 32) / 2);
  std::printf("open-file limit: %llu for the relay; %zu channels (%zu asked for)%s\n",
              static_cast<unsigned long long>(limit), channels, wanted_channels,
              channels < wanted_channels
                  ? ": the hard limit of this machine allows no more in one process"
                  : "");

  RelaySettings settings;
  settings.max_channels = static_cast<int>(channels) + 16;
  // The figure below is the shutdown itself, not a drain that waits for the held channels.
  settings.drain_timeout_seconds = 0;
  RelayInstance relay(settings);
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), relay.port());
  const long rss_before = StatusKiB(relay.pid(), "VmRSS");

  auto open_start = Clock::now();
  std::vector<std::unique_ptr<ClientProcess>> clients;
  for (std::size_t share : {channels / 2, channels - channels / 2}) {
    clients.push_back(std::make_unique<ClientProcess>(endpoint, relay.secret(), share));
  }
  std::size_t paired = 0;
  for (auto& client : clients) {
    std::string report = client->Report();
    std::printf("client: %s\n", report.empty() ? "died" : report.c_str());
    std::size_t p = 0;
    if (std::sscanf(report.c_str(), "paired %zu", &p) == 1) paired += p;
  }
  const double open_s = std::chrono::duration<double>(Clock::now() - open_start).count();

  const long rss_after = StatusKiB(relay.pid(), "VmRSS");
  auto metrics = relay.Get("/metrics").value_or("");
  const double relay_paired = MetricValue(metrics, "kartozweb_relay_channels_paired").value_or(-1);
  std::printf(
      "paired %zu of %zu channels in %.1f s; the relay counts %.0f paired; RSS %ld KiB before, %ld "
      "KiB after\n",
      paired, channels, open_s, relay_paired, rss_before, rss_after);
  const bool held = paired == channels && relay_paired == static_cast<double>(channels);
  TableRow("relay: paired idle channels held at once, two sockets each (opened in " +
               Format("%.1f s", open_s) + ")",
           WithThousands(paired), "", held ? "all paired" : "NOT all paired",
           std::string("≥ 10,000: ") + (held && channels >= 10000 ? "met" : "MISSED"));
  const double per_channel =
      static_cast<double>(rss_after - rss_before) / static_cast<double>(channels);
  TableRow("relay: resident memory per paired idle channel (RSS delta / channels)",
           Format("%.1f KiB", per_channel),
           Format("%.1f MiB idle relay", static_cast<double>(rss_before) / 1024),
           Format("+%.1f MiB", static_cast<double>(rss_after - rss_before) / 1024), "reported");

  // Latency with every channel held, alternating baseline and relay round trip by round
  // trip so that both see the same machine.
  const std::string message =
      R"({"id":1,"method":"ECHO","params":{"pad":")" + std::string(160, 'x') + R"("}})";
  {
    // Both pairs are gone before SIGTERM below: their ends keep no read pending, so the
    // relay would wait its full grace period for their close handshakes.
    DirectPair direct;
    RelayedPair relayed(endpoint, relay.secret());
    for (int i = 0; i < 500; ++i) {
      direct.RoundTripUs(message);
      relayed.RoundTripUs(message);
    }
    std::vector<double> base_us, relay_us;
    for (int i = 0; i < round_trips; ++i) {
      base_us.push_back(direct.RoundTripUs(message));
      relay_us.push_back(relayed.RoundTripUs(message));
    }
    for (double p : {50.0, 99.0}) {
      const double ours = Percentile(relay_us, p), base = Percentile(base_us, p);
      TableRow(Format("relay: round trip page → helper → page, p%.0f", p) + " (" +
                   WithThousands(round_trips) + " alternated, " + WithThousands(channels) +
                   " idle channels held; added " + Format("%.1f µs", ours - base) + ")",
               Format("%.1f µs", ours), Format("%.1f µs direct ws", base),
               Format("%.2fx", ours / base), "reported");
    }
  }

  const double cpu_before = CpuMs(relay.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double idle_cpu = CpuMs(relay.pid()) - cpu_before;
  TableRow("relay: CPU time over " + std::to_string(idle_seconds) + " s with every channel idle",
           Format("%.0f ms", idle_cpu), "", Format("%.1f s wall", idle_seconds), "near zero");

  std::size_t dropped = 0;
  for (auto& client : clients) {
    client->StopHolding();
    std::size_t d = 0;
    if (std::sscanf(client->Report().c_str(), "dropped %zu", &d) != 1) d = 1;
    dropped += d;
  }
  auto stop_start = Clock::now();
  const int status = relay.Stop();
  const double stop_s = std::chrono::duration<double>(Clock::now() - stop_start).count();
  TableRow("relay: SIGTERM to exit, closing " + WithThousands(channels) + " channels with 1001",
           Format("%.2f s", stop_s), "", "status " + std::to_string(status), "a few seconds");
  for (auto& client : clients) client->Finish();
  if (dropped != 0) std::printf("FAILED: %zu sockets dropped while held\n", dropped);
  return held && dropped == 0 && status == 0 ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    return 1;
  }
}
