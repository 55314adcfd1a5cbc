// A rolling deploy behind each packaged balancer example (nginx, HAProxy): two relay
// instances, and one of them drained (SIGTERM) in the middle of live sessions.
//   - every channel open on it goes on to its end: paired ones keep passing messages both
//     ways, and a channel waiting there with either end pairs there when its other end
//     comes through the balancer during the drain;
//   - every channel opened during the drain pairs on the other instance, both ends, either
//     end first, including channels that hash to the draining one (it refuses them with
//     503 and the balancer moves them);
//   - /healthz through the balancer stays 200, the drained instance exits 0 once its last
//     channel has finished, and no end anywhere sees 1001 or loses a message.
// Where an end landed is read from the instances' logs once the end is connected: an
// instance logs the join, and a refusal, before it answers the upgrade.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

#include "tests/relay/relay_peers.hpp"
#include "tests/scale/balancer_examples.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/haproxy.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/relay_instance.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

const std::string kConnected = R"({"id":null,"method":"STATE","params":{"state":"CONNECTED"}})";
const std::string kDisconnected =
    R"({"id":null,"method":"STATE","params":{"state":"DISCONNECTED"}})";
// Tries per kind of channel until one has hashed to the instance the test needs; each try
// lands there with probability 1/2.
constexpr int kTries = 20;

enum class Balancer { Nginx, Haproxy };
enum class Side { Page, Helper };

const char* Name(Side side) { return side == Side::Page ? "page" : "helper"; }
Side Other(Side side) { return side == Side::Page ? Side::Helper : Side::Page; }

std::string Ping(const std::string& tag) {
  return R"({"id":1,"method":"PING","params":{"tag":")" + tag + R"("}})";
}

// Two instances sharing one secret behind the balancer's example, as an operator runs them.
// Long pair and drain timeouts: nothing in the test may end because one ran out.
struct Deployment {
  RelaySettings settings = [] {
    RelaySettings s;
    s.secret = NewSecret();
    s.pair_timeout_seconds = 300;
    s.drain_timeout_seconds = 300;
    return s;
  }();
  RelayInstance a{settings}, b{settings};
  std::uint16_t port = FreeTcpPort();
  TempDir dir;
  std::unique_ptr<Nginx> nginx;
  std::unique_ptr<Haproxy> haproxy;

  explicit Deployment(Balancer balancer) {
    if (balancer == Balancer::Nginx) {
      nginx = std::make_unique<Nginx>(NginxExample(port, a.port(), b.port()), port);
    } else {
      const TlsFiles& tls = TlsFiles::Get();
      const auto pem = dir.path() / "relay.pem";
      WriteFile(pem, ReadFile(tls.server_cert) + ReadFile(tls.server_key));
      haproxy = std::make_unique<Haproxy>(HaproxyExample(port, a.port(), b.port(), pem), port);
    }
  }
  std::string Url(const std::string& path) const {
    return "wss://localhost:" + std::to_string(port) + path;
  }
  std::string Logs() const {
    return "\nrelay a:\n" + a.Log() + "\nrelay b:\n" + b.Log() + "\nbalancer:\n" +
           (nginx ? nginx->ErrorLog() : haproxy->Log());
  }
};

// One channel through the balancer: its page (which sends `tags`, each after the echo of
// the one before, waiting for `go` before the tags after the first when `go` is set, then
// closes) and a stand-in helper that echoes everything.
class Channel {
 public:
  Channel(const Deployment& d, std::vector<std::string> tags, std::string go = "")
      : d_(d), id_(RandomChannelId()), tags_(std::move(tags)), go_(std::move(go)) {}

  const std::string& id() const { return id_; }

  // Connects that end and waits until it is in; which instance took it (nullptr: none).
  const RelayInstance* Open(Side side) {
    std::unique_ptr<RelayClient>& end = side == Side::Page ? page_ : helper_;
    if (side == Side::Page) {
      ClientOptions options;
      options.origin = std::string(kRelayTestOrigin);
      options.protocols = {"kartoz-relay.1"};
      options.secret_file = d_.a.secrets_path();
      options.expires_in = 300;
      end = std::make_unique<RelayClient>(d_.Url("/c/" + id_ + "/page"), PageScript(), options);
    } else {
      end = std::make_unique<RelayClient>(d_.Url("/c/" + id_ + "/helper"), WsScript().Serve(),
                                          ClientOptions{});
    }
    if (!end->WaitFor("connected", 30s)) return nullptr;
    // The relay notes the join once its answer to the upgrade is written, and the client
    // may see that answer first: the note is waited for, on each instance in turn, each
    // wait woken by a change in that instance's log.
    auto joined_at = [&](const RelayInstance& relay) {
      const std::string log = relay.Log();
      return log.find(Joined(side, " waiting")) != std::string::npos ||
             log.find(Joined(side, " joined, paired")) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      for (const RelayInstance* relay : {&d_.a, &d_.b}) {
        if (WaitForFiles(relay->dir(), 50ms, [&] { return joined_at(*relay); })) return relay;
      }
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
  }

  std::string Joined(Side side, const std::string& how) const {
    return "relay: channel " + id_.substr(0, 8) + ": " + Name(side) + how;
  }
  std::string Refused(Side side) const {
    return std::string("relay: refused ") + Name(side) + " for channel " + id_.substr(0, 8) +
           ": 503";
  }

  // Both ends ran to the end: every message arrived once, in order, and the helper was
  // told the page left and closed normally.
  void ExpectFinished() const {
    SCOPED_TRACE("channel " + id_);
    ASSERT_TRUE(page_ && helper_);
    std::vector<std::string> echoed{kConnected};
    for (const std::string& tag : tags_) echoed.push_back(Ping(tag));
    std::vector<std::string> to_helper = echoed;
    to_helper.push_back(kDisconnected);
    ASSERT_EQ(page_->WaitExit(120s), 0);
    ASSERT_EQ(helper_->WaitExit(60s), 0);
    EXPECT_EQ(page_->Messages(), echoed) << page_->Log();
    EXPECT_EQ(helper_->Messages(), to_helper) << helper_->Log();
    EXPECT_EQ(helper_->CloseCode(), 1000) << helper_->Log();
  }

  bool GotEcho(const std::string& tag) const {
    return page_ && page_->WaitForMessage(Ping(tag), 30s);
  }

 private:
  WsScript PageScript() const {
    WsScript script;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (i == 1 && !go_.empty()) script.WaitFile(go_, 240);
      script.SendText(Ping(tags_[i])).RecvUntil(Ping(tags_[i]), 240);
    }
    return script.Close(1000);
  }

  const Deployment& d_;
  std::string id_;
  std::vector<std::string> tags_;
  std::string go_;
  std::unique_ptr<RelayClient> page_, helper_;
};

int HealthStatus(const std::string& url) {
  ClientOptions http;
  http.http_method = "GET";
  RelayClient client(url, WsScript(), http);
  client.WaitExit();
  return client.Status();
}

class DrainTest : public ::testing::TestWithParam<Balancer> {};

TEST_P(DrainTest, SessionsOnTheDrainedInstanceFinishAndNewChannelsPairOnTheOther) {
  Deployment d(GetParam());
  TempDir dir;
  const std::string go = (dir.path() / "go").string();
  std::vector<std::unique_ptr<Channel>> channels;
  auto add = [&](std::vector<std::string> tags, std::string gate = "") -> Channel& {
    channels.push_back(std::make_unique<Channel>(d, std::move(tags), std::move(gate)));
    return *channels.back();
  };

  // Paired sessions before the drain, until two run on the instance to be drained: each
  // exchanges one message now and the rest once the drain is under way.
  int live_on_a = 0;
  for (int i = 0; i < 2 * kTries && live_on_a < 2; ++i) {
    Channel& c = add({"before", "during-1", "during-2"}, go);
    const RelayInstance* at = c.Open(Side::Helper);
    ASSERT_TRUE(at) << d.Logs();
    ASSERT_EQ(c.Open(Side::Page), at) << d.Logs();
    ASSERT_TRUE(c.GotEcho("before")) << d.Logs();
    live_on_a += at == &d.a;
  }
  ASSERT_EQ(live_on_a, 2) << "no session hashed to the first instance" << d.Logs();

  // A channel waiting on the instance to be drained with its page, and one with its
  // helper; their other ends come during the drain. Those that land on the other
  // instance on the way wait there and are completed the same way.
  struct Waiting {
    Channel* channel;
    Side first;
    const RelayInstance* at;
  };
  std::vector<Waiting> waiting;
  for (Side first : {Side::Page, Side::Helper}) {
    bool on_a = false;
    for (int i = 0; i < kTries && !on_a; ++i) {
      Channel& c = add({"held"});
      const RelayInstance* at = c.Open(first);
      ASSERT_TRUE(at) << d.Logs();
      waiting.push_back({&c, first, at});
      on_a = at == &d.a;
    }
    ASSERT_TRUE(on_a) << Name(first) << ": no waiting end hashed to the first instance" << d.Logs();
  }

  d.a.Signal(SIGTERM);
  ASSERT_TRUE(d.a.WaitForLog("relay: draining: new channels refused")) << d.Logs();
  EXPECT_EQ(HealthStatus("ws://127.0.0.1:" + std::to_string(d.a.port()) + "/healthz"), 503);
  // Round robin over both: the draining one hands the request on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(HealthStatus(d.Url("/healthz")), 200) << d.Logs();
  if (d.haproxy) {
    // Its checks have seen the 503: the /healthz backend takes the instance out, the
    // channels' backend must not (checked below).
    EXPECT_TRUE(WaitForFiles(
        d.haproxy->dir(), 30s,
        [&] {
          return d.haproxy->Log().find("Server kartozweb_relays_any/relay1 is DOWN") !=
                 std::string::npos;
        },
        d.haproxy->pid()))
        << d.Logs();
  }

  // New channels, either end first, until one of each kind has hashed to the draining
  // instance: it refuses both of its ends, and both pair on the other.
  for (Side first : {Side::Page, Side::Helper}) {
    bool moved = false;
    for (int i = 0; i < kTries && !moved; ++i) {
      Channel& c = add({"new"});
      ASSERT_EQ(c.Open(first), &d.b) << d.Logs();
      ASSERT_EQ(c.Open(Other(first)), &d.b) << d.Logs();
      const std::string a_log = d.a.Log();
      const bool first_refused = a_log.find(c.Refused(first)) != std::string::npos;
      const bool second_refused = a_log.find(c.Refused(Other(first))) != std::string::npos;
      EXPECT_EQ(first_refused, second_refused) << "both ends hash alike" << d.Logs();
      moved = first_refused && second_refused;
    }
    ASSERT_TRUE(moved) << Name(first) << " first: no new channel hashed to the draining instance"
                       << d.Logs();
  }

  // The other ends of the waiting channels come after the refusals above: a balancer that
  // took those as the instance failing would send these elsewhere, never to meet.
  for (const Waiting& w : waiting) {
    SCOPED_TRACE(w.channel->id());
    EXPECT_EQ(w.channel->Open(Other(w.first)), w.at) << d.Logs();
    EXPECT_NE(w.at->Log().find(w.channel->Joined(Other(w.first), " joined, paired")),
              std::string::npos);
  }
  if (d.haproxy) {
    EXPECT_EQ(d.haproxy->Log().find("Server kartozweb_relays/relay1 is DOWN"), std::string::npos)
        << d.Logs();
  }

  // The live sessions go on, then end; with them the drain.
  WriteFile(go, "");
  for (const auto& c : channels) c->ExpectFinished();
  EXPECT_EQ(d.a.Wait(60s), 0) << d.Logs();
  EXPECT_TRUE(d.a.WaitForLog("relay: drain ended (every channel finished)")) << d.Logs();
  for (const RelayInstance* relay : {&d.a, &d.b}) {
    const std::string log = relay->Log();
    for (const char* never :
         {"closed (shutdown)", "closed (helper_not_started)", "closed (page_not_started)"}) {
      EXPECT_EQ(log.find(never), std::string::npos) << never << d.Logs();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Balancers, DrainTest,
                         ::testing::Values(Balancer::Nginx, Balancer::Haproxy),
                         [](const ::testing::TestParamInfo<Balancer>& param) {
                           return param.param == Balancer::Nginx ? "Nginx" : "Haproxy";
                         });

}  // namespace
}  // namespace kartozweb::testing
