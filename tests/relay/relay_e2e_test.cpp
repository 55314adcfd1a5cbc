// The built relay against real peers: the built kartozweb as the helper (private pcscd,
// virtual card, a SAM server), scripted pages with Origin and token, and stand-in helpers
// where a test needs to see exactly what the helper end is sent.
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "tests/e2e/program.hpp"
#include "tests/relay/raw_http.hpp"
#include "tests/relay/relay_peers.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"
#include "textform/forms.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

// Drives relay processes from outside: clients run scripts on the two paths of a channel, and the
// checks read what each end received, its close code, the relay's log and its counters. Scripts
// are fixed before a client starts, so the order between processes comes from waiting for log
// lines, client records or a file that a script waits on. Channels are kept apart by random ids,
// which lets one relay serve several cases in a row. Counters and the absence of a log line are
// checked once the clients concerned have ended or the event has been logged, as an earlier look
// could pass or fail by chance.
const std::string kVersion = R"({"id":null,"method":"VERSION","params":{"version":"1.4.0"}})";
const std::string kReady = R"({"id":null,"method":"STATE","params":{"state":"READY"}})";
// The relay itself writes this and the next message, to the helper end alone: CONNECTED when the
// page is there, DISCONNECTED when it has gone. Tests compare them byte for byte, so a change in
// key order or spacing fails them.
const std::string kConnected = R"({"id":null,"method":"STATE","params":{"state":"CONNECTED"}})";
const std::string kDisconnected =
    R"({"id":null,"method":"STATE","params":{"state":"DISCONNECTED"}})";

// The endpoint is pasted into the JSON without escaping, so it must hold no quote or backslash.
// The whole session test also takes the length of this text as the exact byte count the relay
// should report.
std::string EndpointRequest(int id, const std::string& endpoint) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":")" + endpoint + R"("}})";
}

std::string PagePath(const std::string& id) { return "/c/" + id + "/page"; }
std::string HelperPath(const std::string& id) { return "/c/" + id + "/helper"; }

// The card and the SAM server of a whole session: the server asks for device information,
// sends one batch of two APDUs and closes with success.
struct CardAndSam {
  // The member order matters: card asks pcscd for its port while it is being built, so pcscd must
  // be declared before it. Destruction runs the other way, so the card goes before the service it
  // is attached to.
  PcscdFixture pcscd;
  VirtualCard card{pcscd.CardPort()};
  std::unique_ptr<WsPeer> sam;

  // The checks in here are EXPECT, not ASSERT, because an ASSERT returns from the function and
  // GoogleTest does not allow that in a constructor. A card that fails to insert therefore marks
  // the test as failed but lets it run on.
  CardAndSam() {
    // Set before Insert, so that the first command already finds its handler. One exact command
    // gets two data bytes and the status 90 00; any other gets the bare status 90 00, which is
    // success too, so the card never makes a session fail.
    card.SetHandler([](const Bytes& command) -> Bytes {
      if (command == Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}) return {0xAA, 0xBB, 0x90, 0x00};
      return {0x90, 0x00};
    });
    EXPECT_TRUE(card.Insert());
    EXPECT_TRUE(card.WaitForControl(1, 0, 10s)) << "the service powered the card up";
    // Each Recv waits for the helper's answer to the request before it, so a full run leaves
    // exactly two messages at this peer, the number the whole session test expects. The balance of
    // 12 in the last message is what the page must find in its result.
    WsScript script;
    script.SendText(R"({"id":1,"action":5})")
        .Recv()
        .SendText(R"({"id":2,"action":1,"arguments":["AKQEAAI_AA==","ALAAAAI="]})")
        .Recv()
        .SendText(
            R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false,"result":{"balance":12}})")
        .Close(1000);
    sam = std::make_unique<WsPeer>(script, TlsPeer({"kartoz1.1"}));
  }
};

class RelayTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of a suite, and again for the derived
  // WholeSessionTest suite. The result is dropped here; tests that need the paths call Get()
  // again.
  static void SetUpTestSuite() { TlsFiles::Get(); }
};

// The whole session, once with the page first and once with the helper first.
class WholeSessionTest : public RelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WholeSessionTest, PageAndRealHelperRunASessionThroughTheRelay) {
  // The parameter only changes who connects first. The checks after the branch are the same for
  // both orders, except for which end the log names as the one that joined.
  const bool helper_first = GetParam();
  CardAndSam peers;
  RelayProcess relay;
  const std::string id = RandomChannelId();
  const std::string endpoint = peers.sam->Url("/sam/1");

  WsScript page_script;
  // The first Recv takes the helper's VERSION, and the request goes out only after READY. The page
  // closes once the answer with id 7 is in, and that close is what ends the helper as well.
  page_script.Recv()
      .RecvUntil("READY")
      .SendText(EndpointRequest(7, endpoint))
      .RecvUntil(R"("id":7)", 30)
      .Close(1000);
  Program helper(peers.pcscd.SocketPath());
  std::unique_ptr<RelayClient> page;
  if (helper_first) {
    helper.Start(relay.Url(HelperPath(id)));
    // Without this wait the two ends would race and the order under test would be left to chance.
    // The pattern carries no channel id because this relay has a single channel.
    ASSERT_TRUE(relay.WaitForLog(": helper waiting")) << relay.Log();
    page = std::make_unique<RelayClient>(relay.Url(PagePath(id)), page_script,
                                         ClientOptions::Page(relay.SecretsFile()));
  } else {
    page = std::make_unique<RelayClient>(relay.Url(PagePath(id)), page_script,
                                         ClientOptions::Page(relay.SecretsFile()));
    ASSERT_TRUE(relay.WaitForLog(": page waiting")) << relay.Log() << page->Log();
    helper.Start(relay.Url(HelperPath(id)));
  }
  // The helper ends by itself once the page has left, with status 0. Both processes are waited for
  // before any record is read, so the message lists below are final.
  ASSERT_EQ(helper.Wait(), 0) << helper.LogText() << relay.Log();
  ASSERT_EQ(page->WaitExit(), 0) << page->Log();

  // A timeout of zero is enough: the client has exited, so the record is either there already or
  // will never come.
  auto connected = page->WaitFor("connected", 0ms);
  ASSERT_TRUE(connected) << page->Log();
  EXPECT_EQ(connected->subprotocol, "kartoz-relay.1");
  auto messages = page->Messages();
  // Exactly three, with no STATE message of the relay's among them: the page gets only what the
  // helper sent. ASSERT guards the indexing that follows.
  ASSERT_EQ(messages.size(), 3u) << page->Log();
  EXPECT_EQ(messages[0], kVersion) << "the helper's VERSION reaches the page first, held or not";
  EXPECT_EQ(messages[1], kReady);
  // The helper's translation of the SAM server's closing message: cause 0 has become finish_status
  // SUCCESS, and the id is the 7 of the page's request.
  EXPECT_EQ(
      messages[2],
      R"({"id":7,"result":{"finish_status":"SUCCESS","cause":0,"cause_args":[],"retry_enabled":false,"result":{"balance":12}}})");
  EXPECT_EQ(peers.sam->Messages().size(), 2u);
  EXPECT_TRUE(peers.card.Received().size() >= 2u);

  // The helper heard the page come and go from the relay.
  EXPECT_TRUE(helper.Logged("main: remote party connected")) << helper.LogText();
  EXPECT_TRUE(helper.Logged("main: remote party disconnected")) << helper.LogText();
  EXPECT_TRUE(
      helper.Logged("main: session with endpoint " + endpoint + " succeeded: true cause: 0"));

  // The relay's log names a channel by the first eight characters of its id, so each pattern that
  // picks out one channel is built from this prefix.
  const std::string shown = id.substr(0, 8);
  EXPECT_TRUE(relay.WaitForLog("relay: channel " + shown + ": " +
                               (helper_first ? "page" : "helper") + " joined, paired"));
  // The pattern stops at "after " because a varying duration follows. Waiting for this line also
  // has to come before the snapshot below: the checks for absent text prove something only once
  // the channel has run to its end in the log.
  EXPECT_TRUE(relay.WaitForLog("relay: channel " + shown + ": closed (page_left) after "));
  std::string log = relay.Log();
  EXPECT_EQ(log.find(id), std::string::npos) << "ids are shortened in the log";
  EXPECT_EQ(log.find("SAMSERVER_ENDPOINT"), std::string::npos) << "no message contents in the log";
  EXPECT_EQ(log.find("/sam/1"), std::string::npos);

  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"page_left\"}"), 1);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_paired"), 0);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_waiting"), 0);
  // Only the page's request is counted in this direction. The CONNECTED and DISCONNECTED messages
  // that the helper received came from the relay itself and do not count as forwarded.
  EXPECT_EQ(relay.Metric("kartozweb_relay_messages_total{direction=\"page_to_helper\"}"), 1);
  EXPECT_EQ(relay.Metric("kartozweb_relay_messages_total{direction=\"helper_to_page\"}"), 3);
  // Payload bytes of the one forwarded message, without WebSocket framing or the relay's own STATE
  // messages.
  EXPECT_EQ(relay.Metric("kartozweb_relay_bytes_total{direction=\"page_to_helper\"}"),
            EndpointRequest(7, endpoint).size());
}

INSTANTIATE_TEST_SUITE_P(Order, WholeSessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // The returned text becomes the suffix of the test's name, so
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // two names must differ.
                           return p.param ? "HelperFirst" : "PageFirst";
                         });

TEST_F(RelayTest, EachEndWaitsForTheOtherOnlyUpToThePairTimeout) {
  PcscdFixture pcscd;
  RelayOptions options;
  // One second keeps both waits short, while the client scripts wait for their close far longer
  // than that.
  options.pair_timeout_seconds = 1;
  RelayProcess relay(options);

  // A page whose helper never starts.
  const std::string lonely_page = RandomChannelId();
  RelayClient page(relay.Url(PagePath(lonely_page)), WsScript().WaitClose(30),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  // 4001 tells a page that its helper did not come in time. The reason in the log names the
  // missing end, not the waiting one: a lonely page gives helper_not_started, a lonely helper
  // page_not_started.
  EXPECT_EQ(page.CloseCode(), 4001) << page.Log();

  // The real helper, whose page never comes: closed the same way, it ends normally.
  Program helper(pcscd.SocketPath());
  helper.Start(relay.Url(HelperPath(RandomChannelId())));
  EXPECT_EQ(helper.Wait(), 0) << helper.LogText() << relay.Log();

  EXPECT_TRUE(relay.WaitForLog("closed (helper_not_started)")) << relay.Log();
  EXPECT_TRUE(relay.WaitForLog("closed (page_not_started)")) << relay.Log();
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"helper_not_started\"}"),
            1);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"page_not_started\"}"), 1);

  // Either id is finished now: the page may not join it again.
  RelayClient late(relay.Url(PagePath(lonely_page)), WsScript().WaitClose(30),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(late.WaitExit(), 0);
  // The timeout finishes the channel for good. The page's token is freshly signed and would be
  // accepted, so 4409 here can only come from the relay remembering the id.
  EXPECT_EQ(late.CloseCode(), 4409) << late.Log();
}

// A client without a genuine token learns nothing (HTTP 401, whatever else is wrong); a
// page with one is told after the upgrade why it cannot have the channel, because a
// browser shows a refused upgrade to the page only as 1006.
TEST_F(RelayTest, RefusalsBeforeTheUpgrade) {
  RelayProcess relay;
  TempDir other;
  // A secrets file the relay does not know. Tokens signed from it are well formed but carry a
  // signature that cannot match.
  WriteFile(other.path() / "secrets", "a-secret-the-relay-has-never-heard-of-at-all\n");
  const std::string other_secret = (other.path() / "secrets").string();

  // Starts from options the relay would accept and applies one change, so that a row fails for the
  // reason it names. Each call returns its own copy, and rows do not affect each other.
  auto page = [&](auto change) {
    ClientOptions o = ClientOptions::Page(relay.SecretsFile());
    change(o);
    return o;
  };
  // The two outcomes exclude each other: either status is set and close_code is 0, or status is 0
  // and close_code is set. An expired token with a matching signature falls in the second group, a
  // forged one in the first.
  struct Case {
    std::string name;
    std::string path;
    ClientOptions options;
    int status;      // HTTP status of the refused upgrade, or 0: upgraded, then closed
    int close_code;  // the close code after the upgrade
    std::string logged;
  } cases[] = {
      {"no Origin", PagePath(RandomChannelId()), page([](ClientOptions& o) { o.origin.reset(); }),
       0, 4403, "4403 origin missing"},
      {"foreign Origin", PagePath(RandomChannelId()),
       page([](ClientOptions& o) { o.origin = "https://evil.example"; }), 0, 4403,
       "4403 origin not allowed"},
      {"foreign Origin and a forged token", PagePath(RandomChannelId()),
       page([&](ClientOptions& o) {
         // Both faults at once show the order of the checks: the answer is the 401 for the
         // signature, not the 4403 for the Origin, so a client without a genuine token does not
         // find out which origins are allowed.
         o.origin = "https://evil.example";
         o.secret_file = other_secret;
       }),
       401, 0, "401 token signature does not match"},
      {"no token", PagePath(RandomChannelId()),
       page([](ClientOptions& o) { o.secret_file.clear(); }), 401, 0, "401 token missing"},
      {"forged token", PagePath(RandomChannelId()),
       page([&](ClientOptions& o) { o.secret_file = other_secret; }), 401, 0,
       "401 token signature does not match"},
      {"expired token", PagePath(RandomChannelId()),
       page([](ClientOptions& o) { o.expires_in = -5; }), 0, 4401, "4401 token expired"},
      {"token for another channel", PagePath(RandomChannelId()),
       page([](ClientOptions& o) { o.token_id = RandomChannelId(); }), 401, 0,
       "401 token for another channel"},
      {"token expiring too far ahead", PagePath(RandomChannelId()),
       page([](ClientOptions& o) { o.expires_in = 90000; }), 401, 0,
       "401 token expires too far ahead"},
      {"garbage token", PagePath(RandomChannelId()), page([](ClientOptions& o) {
         // With no secret file the client signs no token of its own, and the text set on the next
         // line is what gets offered instead.
         o.secret_file.clear();
         o.token = "not-a-token";
       }),
       401, 0, "401 token malformed"},
      {"relay subprotocol not offered", PagePath(RandomChannelId()),
       page([](ClientOptions& o) { o.protocols.clear(); }), 401, 0,
       "401 subprotocol kartoz-relay.1 not offered"},
      {"id too short", "/c/" + RandomChannelId().substr(1) + "/page",
       ClientOptions::Page(relay.SecretsFile()), 404, 0, "404 unknown path"},
      {"unknown end", "/c/" + RandomChannelId() + "/server", ClientOptions{}, 404, 0,
       "404 unknown path"},
  };
  // What the page is told can be less exact than the log: a missing and a foreign Origin are
  // logged differently but share one close reason. A row with a new close code needs an entry
  // here, since at() throws for an unknown one.
  const std::map<int, std::string> reasons{{4401, "token expired"}, {4403, "origin not allowed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayClient client(relay.Url(c.path), WsScript().WaitClose(30), c.options);
    // The client exits 0 for a refused upgrade as well as for a finished script, so the exit
    // status says nothing about the refusal. That is checked on the next lines.
    ASSERT_EQ(client.WaitExit(), 0) << client.Log();
    EXPECT_EQ(client.Status(), c.status) << client.Log();
    if (c.close_code != 0) {
      auto closed = client.WaitFor("close", 0ms);
      ASSERT_TRUE(closed) << client.Log();
      EXPECT_EQ(closed->code, c.close_code);
      EXPECT_EQ(closed->reason, reasons.at(c.close_code));
    }
    // Waiting for the line of each case also ensures that the log snapshot after the loop covers
    // all the refusals.
    EXPECT_TRUE(relay.WaitForLog(": " + c.logged)) << relay.Log();
  }
  // Seven rows expect 401: the foreign Origin with a forged token, no token, forged, for another
  // channel, too far ahead, garbage, and no subprotocol. A new row changes these totals too.
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"401\"}"), 7);
  // Zero because a refused Origin is reported by close code after the upgrade, and so is counted
  // under 4403 in the next counter.
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"403\"}"), 0);
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_closed_total{code=\"4403\"}"), 2);
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_closed_total{code=\"4401\"}"), 1);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_waiting"), 0)
      << "no refused page made a channel";
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"page_left\"}"), 0);
  std::string log = relay.Log();
  // The prefix that introduces a token in the subprotocol header. Finding it would mean the relay
  // had logged the header as it came.
  EXPECT_EQ(log.find("kartoz-token."), std::string::npos) << "no token in the log";
  EXPECT_EQ(log.find("not-a-token"), std::string::npos);

  ClientOptions http;
  // Setting a method turns the client from a WebSocket peer into a plain HTTP one. Its answer
  // arrives as a record named "http", with the status in code and the body in data.
  http.http_method = "GET";
  RelayClient health(relay.Url("/healthz"), WsScript(), http);
  ASSERT_EQ(health.WaitExit(), 0);
  auto answer = health.WaitFor("http", 0ms);
  ASSERT_TRUE(answer) << health.Log();
  EXPECT_EQ(answer->code, 200);
  EXPECT_EQ(answer->data, "ok\n");
  EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "*");
}

// The counters are the operator's: on their own listener, without CORS; the public one
// keeps only /healthz, which any page may read.
TEST_F(RelayTest, MetricsHaveTheirOwnListenerWithoutCors) {
  RelayProcess relay;  // wss on the public listener
  ClientOptions http;
  http.http_method = "GET";
  http.origin = "https://evil.example";
  // This request has a second use: its 404 is the single refusal that the counter below must show,
  // so it has to come before the metrics are read.
  RelayClient public_metrics(relay.Url("/metrics"), WsScript(), http);
  ASSERT_EQ(public_metrics.WaitExit(), 0);
  EXPECT_EQ(public_metrics.Status(), 404) << public_metrics.Log();

  // Goes over bare TCP although the public listener speaks TLS: the metrics listener answers plain
  // HTTP. The foreign Origin is sent so that the missing CORS header means something.
  RawAnswer metrics =
      RawRequest(relay.metrics_port(), "/metrics", "Origin: https://evil.example\r\n");
  EXPECT_EQ(metrics.status, 200) << metrics.head;
  EXPECT_FALSE(metrics.Header("Access-Control-Allow-Origin")) << metrics.head;
  // The newline at the end of the pattern makes the value exactly 1; without it 10 or 17 would
  // match as well.
  EXPECT_NE(metrics.body.find("kartozweb_relay_refusals_total{status=\"404\"} 1\n"),
            std::string::npos)
      << metrics.body;
  // The separation holds in both directions: neither the health check nor the channel paths exist
  // on the metrics port.
  EXPECT_EQ(RawRequest(relay.metrics_port(), "/healthz", "").status, 404);
  EXPECT_EQ(RawRequest(relay.metrics_port(), "/c/" + RandomChannelId() + "/helper", "").status,
            404);

  RelayClient health(relay.Url("/healthz"), WsScript(), http);
  ASSERT_EQ(health.WaitExit(), 0);
  auto answer = health.WaitFor("http", 0ms);
  ASSERT_TRUE(answer) << health.Log();
  EXPECT_EQ(answer->code, 200);
  EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "*");
}

// A handshake the WebSocket layer would refuse, and a plain request on a channel path (a
// probe), change nothing: both ends of that channel can still pair afterwards. Each gets
// the relay's own short answer, and a probe the status an upgrade would get now.
TEST_F(RelayTest, ARequestThatDoesNotBecomeAWebSocketChangesNothing) {
  RelayOptions options;
  // The raw client speaks no TLS, so the relay has to listen in plain ws for these requests.
  options.tls = false;
  // Far longer than the test runs, so the page that waits further down cannot be closed by the
  // pair timeout in the middle of the probes.
  options.pair_timeout_seconds = 600;
  RelayProcess relay(options);
  const std::string id = RandomChannelId();
  // A token that is genuine for this channel, signed with the relay's own secret and good for 60
  // seconds. The same headers serve several requests and must still be valid at the 409 probe
  // below, where an expired token would change the answer.
  const std::string page_headers = "Origin: " + std::string(kPageOrigin) +
                                   "\r\nSec-WebSocket-Protocol: kartoz-relay.1, kartoz-token." +
                                   SignToken(relay.secret(), id, UnixNow() + 60) + "\r\n";
  // The body is compared in full, with its newline. Between the two page probes only the token
  // differs: with one the answer is about the upgrade, without one it is 401, so a stranger cannot
  // learn the state of a channel from its page path.
  struct Case {
    std::string name, path, headers;
    int status;
    std::string body;
  } cases[] = {
      {"helper upgrade without a key", HelperPath(id), UpgradeHeaders(), 400,
       "bad Sec-WebSocket-Key\n"},
      {"page upgrade without a key", PagePath(id), UpgradeHeaders() + page_headers, 400,
       "bad Sec-WebSocket-Key\n"},
      {"helper upgrade with a key that is not one", HelperPath(id),
       UpgradeHeaders() + "Sec-WebSocket-Key: short\r\n", 400, "bad Sec-WebSocket-Key\n"},
      {"helper upgrade of another version", HelperPath(id),
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" +
           std::string(kKeyHeader),
       426, "WebSocket version 13 only\n"},
      {"helper probe", HelperPath(id), "", 426, "upgrade required\n"},
      {"page probe with a token", PagePath(id), page_headers, 426, "upgrade required\n"},
      {"page probe without a token", PagePath(id), "Origin: " + std::string(kPageOrigin) + "\r\n",
       401, "subprotocol kartoz-relay.1 not offered\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer answer = RawRequest(relay.port(), c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8") << answer.head;
    // RawRequest reads until the relay closes the connection, so an answer that kept it open would
    // cost each case the full ten seconds.
    EXPECT_EQ(answer.Header("Connection"), "close") << answer.head;
    EXPECT_FALSE(answer.Header("Server")) << answer.head;
    // An echoed subprotocol would be wrong in an answer that is not an upgrade, and for the page
    // it could repeat what came next to its token.
    EXPECT_FALSE(answer.Header("Sec-WebSocket-Protocol")) << answer.head;
  }
  // The three rows with a missing or malformed key. The 426 count below is also three: the old
  // protocol version, the helper probe and the page probe with a token.
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"400\"}"), 3);
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"426\"}"), 3);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_waiting"), 0);
  // The gauge alone would miss a channel that was opened and dropped again. These two counters
  // would have recorded its end.
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"helper_left\"}"), 0);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"page_left\"}"), 0);

  // The page waits: a probe of its end says taken, of the helper's still free.
  RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("hello", 30).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_TRUE(relay.WaitForLog(": page waiting")) << relay.Log() << page.Log();
  // Probing answers for the end named in the path: the page's place is now taken, which gives 409,
  // while the helper's is free and still gives 426, the status that stands for "an upgrade would
  // be accepted".
  EXPECT_EQ(RawRequest(relay.port(), PagePath(id), page_headers).status, 409);
  EXPECT_EQ(RawRequest(relay.port(), HelperPath(id), "").status, 426);
  RelayClient helper(relay.Url(HelperPath(id)),
                     WsScript().SendText("hello").RecvUntil("DISCONNECTED", 30).WaitClose(30),
                     ClientOptions{});
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  EXPECT_EQ(page.Messages(), std::vector<std::string>{"hello"}) << relay.Log();
  ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
  // Exactly one CONNECTED and one DISCONNECTED: the probes were not mistaken for a page coming or
  // going.
  EXPECT_EQ(helper.Messages(), (std::vector<std::string>{kConnected, kDisconnected}));
}

// The doctor asks the relay about a channel whose page waits for its helper: the relay
// says it would take the helper, and the page, untouched, pairs with the helper that
// comes after.
TEST_F(RelayTest, TheDoctorsProbeOfAWaitingChannelLeavesThePageUntouched) {
  RelayProcess relay;
  const std::string id = RandomChannelId();
  RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("hello", 30).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  // The doctor must find the page already waiting. Started earlier, it would be asking about a
  // channel that does not exist yet.
  ASSERT_TRUE(relay.WaitForLog(": page waiting")) << relay.Log() << page.Log();

  TempDir home;
  std::filesystem::create_directories(home.path() / "config" / "kartozweb");
  // The doctor reads this from the private configuration directory below. It allows the host that
  // the relay is reached under.
  WriteFile(home.path() / "config" / "kartozweb" / "config.json",
            R"({"AllowedHostDomains": ["localhost"]})");
  Process::Options options;
  // Cuts the doctor off from the machine it runs on: its own home, configuration and data
  // directories, the test CA as its trusted certificates, and a pcscd socket path inside the
  // temporary directory, where no service listens.
  options.env = {"HOME=" + home.path().string(),
                 "XDG_CONFIG_DIR=" + (home.path() / "config").string(),
                 "XDG_DATA_DIR=" + (home.path() / "data").string(),
                 "SSL_CERT_FILE=" + TlsFiles::Get().ca,
                 "PCSCLITE_CSOCK_NAME=" + (home.path() / "no-pcscd.comm").string(),
                 "PATH=/usr/bin:/bin"};
  options.output_path = (home.path() / "doctor.txt").string();
  Process doctor =
      Process::Start({KARTOZWEB_DOCTOR, "kartoz:" + relay.Url(HelperPath(id))}, options);
  // The exit status is deliberately left unchecked, as there is no card service in this
  // environment. The test judges only what the report says about the relay and the page channel.
  doctor.Wait();
  const std::string report = ReadFile(options.output_path);
  EXPECT_NE(
      report.find(
          "relay's answer: HTTP 426 Upgrade Required (\"upgrade required\"): it would take the "
          "helper on this channel now"),
      std::string::npos)
      << report;
  EXPECT_EQ(report.find("FAILED (page channel)"), std::string::npos) << report;
  // Read after the doctor has exited and before the helper starts, so the 1 is the page alone. Had
  // the probe joined as a helper, the channel would count as paired or already be closed.
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_waiting"), 1) << "the page still waits, alone";
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_paired"), 0);

  RelayClient helper(relay.Url(HelperPath(id)),
                     WsScript().SendText("hello").RecvUntil("DISCONNECTED", 30).WaitClose(30),
                     ClientOptions{});
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  EXPECT_EQ(page.Messages(), std::vector<std::string>{"hello"}) << relay.Log();
  ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
}

// A page that gave up (its wait ran out, or it left) before its helper came: a helper that
// comes later is told the page's request expired, not that the channel is in use.
TEST_F(RelayTest, AHelperLaterThanItsPageIsToldThePageRequestExpired) {
  // Three channels end in different ways here: a page that times out, a page that leaves by
  // itself, and a helper that times out. They run side by side, so the one-second wait is not paid
  // twice.
  RelayOptions options;
  options.tls = false;
  options.pair_timeout_seconds = 1;
  RelayProcess relay(options);
  const std::string timed_out = RandomChannelId();
  RelayClient waited(relay.Url(PagePath(timed_out)), WsScript().WaitClose(30),
                     ClientOptions::Page(relay.SecretsFile()));
  const std::string left = RandomChannelId();
  RelayClient gone(relay.Url(PagePath(left)), WsScript().Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  const std::string helper_alone = RandomChannelId();
  RelayClient lonely(relay.Url(HelperPath(helper_alone)), WsScript().WaitClose(30),
                     ClientOptions{});
  ASSERT_EQ(waited.WaitExit(), 0);
  EXPECT_EQ(waited.CloseCode(), 4001) << waited.Log();
  ASSERT_EQ(gone.WaitExit(), 0);
  ASSERT_EQ(lonely.WaitExit(), 0);
  // A client's exit does not prove that the relay has finished with its channel. These log lines
  // do, and the late helpers below depend on it.
  ASSERT_TRUE(relay.WaitForLog("closed (page_left)")) << relay.Log();
  ASSERT_TRUE(relay.WaitForLog("closed (page_not_started)")) << relay.Log();

  for (const std::string& id : {timed_out, left}) {
    // An upgrade attempt and a plain probe must agree, which is why both are made for each id.
    RelayClient late(relay.Url(HelperPath(id)), WsScript(), ClientOptions{});
    ASSERT_EQ(late.WaitExit(), 0);
    EXPECT_EQ(late.Status(), 410) << late.Log();
    RawAnswer probe = RawRequest(relay.port(), HelperPath(id), "");
    EXPECT_EQ(probe.status, 410);
    EXPECT_EQ(probe.body, "page request expired\n");
  }
  EXPECT_TRUE(relay.WaitForLog(": 410 page request expired")) << relay.Log();
  // The helper waited in vain: its channel is finished, not expired.
  EXPECT_EQ(RawRequest(relay.port(), HelperPath(helper_alone), "").status, 409);
  // A page gets one and the same answer, whether it was a page or a helper that used up the id
  // before.
  for (const std::string& id : {timed_out, helper_alone}) {
    RelayClient again(relay.Url(PagePath(id)), WsScript().WaitClose(30),
                      ClientOptions::Page(relay.SecretsFile()));
    ASSERT_EQ(again.WaitExit(), 0);
    auto closed = again.WaitFor("close", 0ms);
    ASSERT_TRUE(closed) << again.Log();
    EXPECT_EQ(closed->code, 4409);
    EXPECT_EQ(closed->reason, "channel already used");
  }
  // Two ids with two requests each, the upgrade and the probe. The counter below has one refused
  // page for each of its two ids.
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"410\"}"), 4);
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_closed_total{code=\"4409\"}"), 2);
}

TEST_F(RelayTest, OneEndOfEachKindPerChannel) {
  RelayProcess relay;
  const std::string id = RandomChannelId();
  RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("hello", 30).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  // The first page has to hold its place before the second one tries, or the second might be the
  // one that gets in.
  ASSERT_TRUE(relay.WaitForLog(": page waiting")) << page.Log();
  // A second page has a genuine token: it is told after the upgrade.
  RelayClient second_page(relay.Url(PagePath(id)), WsScript().WaitClose(30),
                          ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(second_page.WaitExit(), 0);
  EXPECT_EQ(second_page.CloseCode(), 4409) << second_page.Log();

  TempDir dir;
  // The helper sends "hello" only once this file exists. Otherwise the page would close at once,
  // and the second helper could meet a finished channel instead of one in use: also a 409, but
  // logged with another reason.
  const std::string go = (dir.path() / "go").string();
  RelayClient helper(
      relay.Url(HelperPath(id)),
      WsScript().WaitFile(go).SendText("hello").RecvUntil("DISCONNECTED", 30).WaitClose(30),
      ClientOptions{});
  // Only a paired channel makes the next helper a second one. Before this line is logged, that
  // helper could win the place itself.
  ASSERT_TRUE(relay.WaitForLog(": helper joined, paired")) << helper.Log();
  RelayClient second_helper(relay.Url(HelperPath(id)), WsScript(), ClientOptions{});
  ASSERT_EQ(second_helper.WaitExit(), 0);
  EXPECT_EQ(second_helper.Status(), 409) << second_helper.Log();
  // Lets the first helper go on, now that the second has been turned away.
  WriteFile(go, "");

  ASSERT_EQ(page.WaitExit(), 0);
  ASSERT_EQ(helper.WaitExit(), 0);
  // The refused second page and second helper left no trace here: a single CONNECTED and a single
  // DISCONNECTED.
  EXPECT_EQ(helper.Messages(), (std::vector<std::string>{kConnected, kDisconnected}));
  EXPECT_EQ(helper.CloseCode(), 1000);
  EXPECT_TRUE(relay.WaitForLog(": 409 already connected")) << relay.Log();
  EXPECT_TRUE(relay.WaitForLog(": 4409 already connected (closed after the upgrade)"))
      << relay.Log();

  // The id stays used after both ends have gone. Its page is told by close code after the upgrade,
  // its helper by status before it, just as while the channel was in use.
  RelayClient again_page(relay.Url(PagePath(id)), WsScript().WaitClose(30),
                         ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(again_page.WaitExit(), 0);
  EXPECT_EQ(again_page.CloseCode(), 4409) << "the page of a finished channel\n" << again_page.Log();
  RelayClient again_helper(relay.Url(HelperPath(id)), WsScript(), ClientOptions{});
  ASSERT_EQ(again_helper.WaitExit(), 0);
  EXPECT_EQ(again_helper.Status(), 409) << "the helper of a finished channel\n"
                                        << again_helper.Log();
  EXPECT_TRUE(relay.WaitForLog(": 409 channel finished"));
}

// More than the relay holds for a waiting end: it stops reading the helper instead of
// dropping anything, and after pairing every message arrives, in order.
TEST_F(RelayTest, ABusyHelperBeforePairingLosesNothing) {
  RelayProcess relay;
  const std::string id = RandomChannelId();
  // Forty messages of a little over 4000 bytes make about 160 KB in all, while each one stays well
  // below the 64 KiB that the relay accepts from a helper in a single message.
  constexpr int kCount = 40;
  WsScript helper_script;
  for (int i = 0; i < kCount; ++i)
    helper_script.SendText("helper message " + std::to_string(i) + " " + std::string(4000, 'x'));
  helper_script.RecvUntil("DISCONNECTED", 60).WaitClose(30);
  RelayClient helper(relay.Url(HelperPath(id)), helper_script, ClientOptions{});
  // The page may only start once the helper is waiting; joining earlier, it would drain the
  // messages as they came and the relay would have little to hold.
  ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": helper waiting"))
      << relay.Log();
  RelayClient page(
      relay.Url(PagePath(id)),
      WsScript().RecvUntil("helper message " + std::to_string(kCount - 1) + " ", 60).Close(1000),
      ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
  auto messages = page.Messages();
  // ASSERT because the loop indexes by kCount: a shorter list would be read past its end.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kCount)) << relay.Log() << helper.Log();
  for (int i = 0; i < kCount; ++i) {
    // The space after the number keeps "1" from matching message 10 or 19, so the loop checks the
    // order and not just the first digit.
    EXPECT_TRUE(messages[i].starts_with("helper message " + std::to_string(i) + " ")) << i;
  }
  EXPECT_EQ(helper.Messages(), (std::vector<std::string>{kConnected, kDisconnected}));
}

TEST_F(RelayTest, AFullRelayRefusesNewChannelsButNotTheOtherEnd) {
  RelayOptions options;
  // One place, taken by the waiting page. The second channel is refused for lack of room, but the
  // helper of the first needs no new place and must still get in.
  options.max_channels = 1;
  RelayProcess relay(options);
  const std::string id = RandomChannelId();
  RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("hi", 30).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_TRUE(relay.WaitForLog(": page waiting"));
  RelayClient other(relay.Url(PagePath(RandomChannelId())), WsScript(),
                    ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(other.WaitExit(), 0);
  // Sent as an HTTP status although this page has a genuine token: unlike the refusals that
  // concern its own channel, a full relay answers before the upgrade.
  EXPECT_EQ(other.Status(), 503) << other.Log();
  EXPECT_TRUE(relay.WaitForLog(": 503 relay full"));
  RelayClient helper(relay.Url(HelperPath(id)),
                     WsScript().SendText("hi").RecvUntil("DISCONNECTED", 30), ClientOptions{});
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  EXPECT_EQ(page.Messages(), std::vector<std::string>{"hi"});
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"503\"}"), 1);
}

// What the page sends that the relay refuses: its socket closed with the code the page
// library names, the helper told DISCONNECTED and closed, the refused message never
// forwarded.
TEST_F(RelayTest, PageMessagesTheRelayRefuses) {
  RelayOptions options;
  options.prefixes = {"wss://sam.test/session/"};  // beside the host localhost
  RelayProcess relay(options);
  // Built to be exactly 10240 bytes long: 52 bytes before the padding, 10186 letters and 2 bytes
  // after it. The 54 must follow any change to the fixed text, and the ASSERT below catches it
  // when it does not.
  const std::string padded_ok = R"({"method":"VERSION","params":{"version":"x"},"pad":")" +
                                std::string(10240 - 54, 'a') + "\"}";
  ASSERT_EQ(padded_ok.size(), 10240u);
  // The close code sorts the refusals: 4004 for a message a page may not send, 4003 for an
  // endpoint, and the standard 1003 and 1009 for binary data and size. The reason is the text in
  // the relay's log, finer or coarser than the code.
  struct Case {
    std::string name;
    WsScript send;
    int page_code;
    std::string reason;
  } cases[] = {
      {"STATE from the page",
       WsScript().SendText(R"({"method":"STATE","params":{"state":"DISCONNECTED"}})"), 4004,
       "message_not_allowed"},
      {"not JSON", WsScript().SendText("hello"), 4004, "message_not_allowed"},
      {"binary", WsScript().SendBinary("7b7d"), 1003, "binary_message"},
      {"one byte over the limit", WsScript().SendText(padded_ok).SendSize(10241), 1009,
       "message_too_big"},
      {"endpoint outside the policy",
       WsScript().SendText(EndpointRequest(1, "wss://127.0.0.1:1/evil")), 4003,
       "endpoint_not_allowed"},
      {"dot segments out of the prefix",
       WsScript().SendText(EndpointRequest(1, "wss://sam.test/session/../admin")), 4003,
       "endpoint_not_allowed"},
      {"encoded dots under the prefix",
       WsScript().SendText(EndpointRequest(1, "wss://sam.test/session/%2e%2e/admin")), 4003,
       "endpoint_not_allowed"},
      {"an encoded slash under the prefix",
       WsScript().SendText(EndpointRequest(1, "wss://sam.test/session/..%2fadmin")), 4003,
       "endpoint_not_allowed"},
      {"a listed host on port 0", WsScript().SendText(EndpointRequest(1, "wss://localhost:0/x")),
       4003, "endpoint_not_allowed"},
      {"a listed host on port 99999",
       WsScript().SendText(EndpointRequest(1, "wss://localhost:99999/x")), 4003,
       "endpoint_not_allowed"},
      {"a listed host with an empty port",
       WsScript().SendText(EndpointRequest(1, "wss://localhost:/x")), 4003, "endpoint_not_allowed"},
  };
  // Not const, because each case's script is extended below with the wait for the close.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = RandomChannelId();
    RelayClient helper(relay.Url(HelperPath(id)),
                       WsScript().RecvUntil("DISCONNECTED", 30).WaitClose(30), ClientOptions{});
    // With the helper in place first, the page's message is judged in a paired channel, and the
    // helper's record has to begin with CONNECTED.
    ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": helper waiting"))
        << relay.Log();
    c.send.WaitClose(30);
    RelayClient page(relay.Url(PagePath(id)), c.send, ClientOptions::Page(relay.SecretsFile()));
    ASSERT_EQ(page.WaitExit(), 0) << page.Log();
    EXPECT_EQ(page.CloseCode(), c.page_code) << page.Log() << relay.Log();
    ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
    std::vector<std::string> want{kConnected};
    // This case sends two messages: the one of 10240 bytes goes through, the one of 10241 ends the
    // channel. The helper therefore sees CONNECTED, the padded message and DISCONNECTED, in that
    // order.
    if (c.page_code == 1009) want.push_back(padded_ok);  // exactly at the limit still passes
    want.push_back(kDisconnected);
    EXPECT_EQ(helper.Messages(), want);
    // The helper did nothing wrong, so it gets a normal close whatever code the page received.
    EXPECT_EQ(helper.CloseCode(), 1000) << helper.Log();
    // The pattern includes the channel's prefix because all the cases share one relay, and several
    // of them end for the same reason.
    EXPECT_TRUE(
        relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": closed (" + c.reason + ")"))
        << relay.Log();
  }
}

TEST_F(RelayTest, AnEndpointOutsideThePolicyNeverReachesTheRealHelper) {
  CardAndSam peers;
  RelayProcess relay;  // allows host "localhost" only
  const std::string id = RandomChannelId();
  // Same server, named by an address the policy does not list.
  const std::string foreign = "wss://127.0.0.1:" + std::to_string(peers.sam->port()) + "/sam/1";
  RelayClient page(
      relay.Url(PagePath(id)),
      WsScript().RecvUntil("READY", 30).SendText(EndpointRequest(3, foreign)).WaitClose(30),
      ClientOptions::Page(relay.SecretsFile()));
  Program helper(peers.pcscd.SocketPath());
  helper.Start(relay.Url(HelperPath(id)));
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  EXPECT_EQ(page.CloseCode(), 4003) << page.Log();
  // To the helper this looks like any page that leaves: it logs the departure and ends with status
  // 0.
  EXPECT_EQ(helper.Wait(), 0) << helper.LogText();
  EXPECT_TRUE(helper.Logged("main: remote party disconnected")) << helper.LogText();
  EXPECT_EQ(helper.LogText().find("starting sdk session"), std::string::npos) << helper.LogText();
  // Looked at after the helper has exited, so no late connection can follow and a timeout of zero
  // is enough. The card's list below is empty for the same reason: powering it up does not count
  // as a command.
  EXPECT_FALSE(peers.sam->WaitFor("connected", 0ms)) << "the SAM server was never contacted";
  EXPECT_TRUE(peers.card.Received().empty());
}

// However the helper goes, the page is closed with "helper gone"; what the helper sent
// before going still reaches the page.
TEST_F(RelayTest, HelperGoneClosesThePageWithItsOwnCode) {
  RelayProcess relay;
  struct Case {
    std::string name;
    // Appends the helper's way of ending to a script that has already sent "bye".
    std::function<void(WsScript&)> helper_ends;
    int helper_code;  // what the helper is sent, 0 when it just dropped
    std::string reason;
  } cases[] = {
      {"helper drops", [](WsScript& s) { s.Drop(); }, 0, "helper_left"},
      {"helper closes", [](WsScript& s) { s.Close(1000); }, 0, "helper_left"},
      {"helper sends binary", [](WsScript& s) { s.SendBinary("00").WaitClose(30); }, 1003,
       "binary_message"},
      {"helper sends over 64 KiB", [](WsScript& s) { s.SendSize(65537).WaitClose(30); }, 1009,
       "message_too_big"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = RandomChannelId();
    // The page first has to read "bye" and only then waits for its close, so a relay that closed
    // it before passing on the last message would fail here.
    RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("bye", 30).WaitClose(30),
                     ClientOptions::Page(relay.SecretsFile()));
    ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": page waiting"));
    WsScript helper_script;
    // Recv takes the relay's CONNECTED, so "bye" is sent in a paired channel. It is not JSON: the
    // rule that a page's messages must be does not apply to the helper.
    helper_script.Recv().SendText("bye");
    c.helper_ends(helper_script);
    RelayClient helper(relay.Url(HelperPath(id)), helper_script, ClientOptions{});
    ASSERT_EQ(page.WaitExit(), 0) << page.Log();
    EXPECT_EQ(page.Messages(), std::vector<std::string>{"bye"}) << "helper messages pass verbatim";
    // The page gets the same 4002 in every case. How the helper went shows only in the helper's
    // own close code and in the logged reason.
    EXPECT_EQ(page.CloseCode(), 4002) << page.Log();
    ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
    if (c.helper_code != 0) {
      EXPECT_EQ(helper.CloseCode(), c.helper_code) << helper.Log();
    }
    // For a refused message the log keeps the cause, such as binary_message, rather than the
    // helper_left that follows from it.
    EXPECT_TRUE(
        relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": closed (" + c.reason + ")"))
        << relay.Log();
  }
}

// A close frame is the end leaving, even when its TCP stays open after it: the other end
// is told at once, and the closing socket gets its close handshake, then its TCP dropped.
TEST_F(RelayTest, ACloseFrameIsLeavingEvenWithTcpHeldOpen) {
  RelayOptions options;
  // The raw WebSocket end speaks no TLS.
  options.tls = false;
  RelayProcess relay(options);
  for (bool page_leaves : {true, false}) {
    SCOPED_TRACE(page_leaves ? "the page sends a close frame" : "the helper sends a close frame");
    const std::string id = RandomChannelId();
    const std::string page_headers = "Origin: " + std::string(kPageOrigin) +
                                     "\r\nSec-WebSocket-Protocol: kartoz-relay.1, kartoz-token." +
                                     SignToken(relay.secret(), id, UnixNow() + 60) + "\r\n";
    // Which of the two has to connect first depends on the case, so both are declared empty here
    // and built inside the branch. They are made anew for each pass of the loop.
    std::unique_ptr<RelayClient> other;
    std::unique_ptr<RawWebSocket> raw;
    if (page_leaves) {
      other = std::make_unique<RelayClient>(relay.Url(HelperPath(id)),
                                            WsScript().RecvUntil("DISCONNECTED", 60).WaitClose(60),
                                            ClientOptions{});
      ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": helper waiting"))
          << relay.Log();
      raw = std::make_unique<RawWebSocket>(relay.port(), PagePath(id), page_headers);
    } else {
      other = std::make_unique<RelayClient>(relay.Url(PagePath(id)), WsScript().WaitClose(60),
                                            ClientOptions::Page(relay.SecretsFile()));
      ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": page waiting"))
          << relay.Log();
      raw = std::make_unique<RawWebSocket>(relay.port(), HelperPath(id));
    }
    // The close frame has to meet a paired channel. Sent earlier, it would test how a waiting end
    // leaves, and the other end would not be told anything.
    ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": " +
                                 (page_leaves ? "page" : "helper") + " joined, paired"));
    // From here on the raw end keeps its TCP connection open, so what the other end sees can only
    // come from the close frame.
    raw->SendClose(1000);
    // The other end's wait is bounded well below the relay's idle ping (150 s).
    ASSERT_EQ(other->WaitExit(std::chrono::seconds(90)), 0) << other->Log() << relay.Log();
    // What the other end hears depends on its role: a helper gets DISCONNECTED and a normal close,
    // a page gets only the code 4002.
    if (page_leaves) {
      EXPECT_EQ(other->Messages(), (std::vector<std::string>{kConnected, kDisconnected}));
      EXPECT_EQ(other->CloseCode(), 1000) << other->Log();
    } else {
      EXPECT_EQ(other->CloseCode(), 4002) << other->Log();
    }
    EXPECT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": closed (" +
                                 (page_leaves ? "page_left" : "helper_left") + ")"));
    // Any close code satisfies this check, as the optional is only tested for having a value.
    // WaitEnd then proves that the relay is the one to end TCP, since this end never does.
    EXPECT_TRUE(raw->WaitClose(30s)) << "the relay answers the close frame";
    EXPECT_TRUE(raw->WaitEnd(60s)) << "and then ends TCP, whatever the peer does";
  }
}

// What one address may hold: waiting ends (a stranger who knows ids cannot fill
// max_channels) and connections that have not sent their request yet. Behind a trusted
// proxy the address is the one the proxy names; from anyone else X-Forwarded-For is ignored.
TEST_F(RelayTest, OneAddressCannotHoldTheRelay) {
  RelayOptions options;
  options.tls = false;
  options.pair_timeout_seconds = 600;
  options.max_unpaired_per_source = 2;
  RelayProcess relay(options);
  RelayClient first(relay.Url(HelperPath(RandomChannelId())), WsScript().WaitClose(60),
                    ClientOptions{});
  RelayClient second(relay.Url(HelperPath(RandomChannelId())), WsScript().WaitClose(60),
                     ClientOptions{});
  // Both places must be taken before the third helper asks, and one log line could not show that,
  // since it would match the first helper alone.
  ASSERT_TRUE(first.WaitFor("connected")) << first.Log();
  ASSERT_TRUE(second.WaitFor("connected")) << second.Log();
  ASSERT_TRUE(relay.WaitForLog(": helper waiting"));
  RelayClient third(relay.Url(HelperPath(RandomChannelId())), WsScript(), ClientOptions{});
  ASSERT_EQ(third.WaitExit(), 0);
  EXPECT_EQ(third.Status(), 429) << third.Log() << relay.Log();
  // A plain probe is answered as an upgrade would be, so it can test the limit without taking a
  // place: 429 at the limit, 426 when there is room.
  RawAnswer spoofed =
      RawRequest(relay.port(), HelperPath(RandomChannelId()), "X-Forwarded-For: 198.51.100.7\r\n");
  EXPECT_EQ(spoofed.status, 429) << "X-Forwarded-For from an untrusted peer changes nothing";
  EXPECT_EQ(spoofed.body, "too many waiting channels from this address\n");
  // The third helper and the spoofed probe, one each.
  EXPECT_EQ(relay.Metric("kartozweb_relay_source_limited_total{limit=\"unpaired\"}"), 2);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_waiting"), 2);

  RelayOptions proxied = options;
  // The only difference from the relay above: the loopback address now counts as a proxy whose
  // X-Forwarded-For is believed.
  proxied.trusted_proxies = {"127.0.0.1"};
  RelayProcess behind(proxied);
  // These two send no X-Forwarded-For, so they count against the peer address itself, and so does
  // the bare probe below, which gets 429.
  RelayClient waiting(behind.Url(HelperPath(RandomChannelId())), WsScript().WaitClose(60),
                      ClientOptions{});
  RelayClient waiting2(behind.Url(HelperPath(RandomChannelId())), WsScript().WaitClose(60),
                       ClientOptions{});
  ASSERT_TRUE(waiting.WaitFor("connected"));
  ASSERT_TRUE(waiting2.WaitFor("connected"));
  EXPECT_EQ(RawRequest(behind.port(), HelperPath(RandomChannelId()), "").status, 429);
  // The named address has nothing waiting, so this probe gets 426, although it comes over the same
  // loopback connection as the refused one.
  EXPECT_EQ(
      RawRequest(behind.port(), HelperPath(RandomChannelId()), "X-Forwarded-For: 198.51.100.7\r\n")
          .status,
      426)
      << "another client behind the trusted proxy";
  // Each address named is itself a trusted proxy, which leaves no client to charge. The relay
  // falls back to the peer, whose two places are taken. The header is sent twice to check that
  // repeated lines are read together.
  EXPECT_EQ(RawRequest(behind.port(), HelperPath(RandomChannelId()),
                       "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n")
                .status,
            429)
      << "only trusted proxies all the way: the peer";

  // Connections that send nothing count against their address until their request comes.
  RelayOptions slow = options;
  slow.max_handshakes_per_source = 2;
  RelayProcess guarded(slow);
  // Both stay open to the end of the test, and with them the two handshake places they hold. The
  // next connection is therefore the one too many.
  RawConnection idle1(guarded.port()), idle2(guarded.port());
  RawConnection refused(guarded.port());
  EXPECT_TRUE(refused.WaitEnd(30s)) << "closed at once, unanswered";
  // Reading the metric needs a connection of its own while the public listener is at its limit for
  // this address; the counters have a separate listener.
  EXPECT_EQ(guarded.Metric("kartozweb_relay_source_limited_total{limit=\"handshakes\"}"), 1);
}

TEST_F(RelayTest, TheProgramRefusesAConfigurationItCannotUse) {
  TempDir dir;
  const std::string secrets = (dir.path() / "secrets").string();
  // Two files with the same secret that differ only in their mode, so the refusal below can come
  // from nothing but the permissions.
  WriteFile(secrets, std::string(40, 's') + "\n");
  ::chmod(secrets.c_str(), 0600);
  const std::string open_secrets = (dir.path() / "open-secrets").string();
  WriteFile(open_secrets, std::string(40, 's') + "\n");
  ::chmod(open_secrets.c_str(), 0644);
  // The extra text is placed just before the closing brace, so it has to start with a comma or be
  // empty. Port 0 leaves the choice of a free port to the system.
  auto config = [&](const std::string& secrets_file, const std::string& extra) {
    return R"({"listen":{"address":"127.0.0.1","port":0},"token_secrets_file":")" + secrets_file +
           R"(","allowed_origins":["https://shop.example"])" + extra + "}";
  };
  // The exit status tells two kinds of failure apart: 1 for a configuration that cannot be used, 2
  // for a bad command line. The output is matched as a part, so more text may surround it.
  struct Case {
    std::string name, config;
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {"check a good configuration",
       config(secrets, ""),
       {"--check-config"},
       0,
       "configuration ok: 1 secret(s), plain ws"},
      {"misspelt key",
       config(secrets, R"(,"pair_timeout":5)"),
       {},
       1,
       "relay: configuration refused: " + (dir.path() / "config.json").string() +
           ": pair_timeout: unknown key"},
      {"secrets readable by others",
       config(open_secrets, ""),
       {},
       1,
       "relay: cannot start: secrets file " + open_secrets + " is accessible to others"},
      {"secrets readable by others, checked",
       config(open_secrets, ""),
       {"--check-config"},
       1,
       "configuration refused: secrets file " + open_secrets},
      {"missing certificate",
       config(secrets, R"(,"tls":{"certificate_file":"/nonexistent.pem","key_file":"/k"})"),
       {},
       1,
       "relay: cannot start: certificate file /nonexistent.pem"},
      {"unknown argument",
       config(secrets, ""),
       {"--bogus"},
       2,
       "kartozweb-relay: unknown argument: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is rewritten for each case, which is why the row with the misspelt key can
    // name the file in its expected message before it exists.
    WriteFile(dir.path() / "config.json", c.config);
    std::vector<std::string> argv{std::string(KARTOZWEB_BINARY_DIR) + "/kartozweb-relay",
                                  "--config", (dir.path() / "config.json").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process::Options run;
    run.output_path = (dir.path() / "out.txt").string();
    Process relay = Process::Start(argv, run);
    // The limit matters for the rows that must fail: a relay that accepted such a configuration
    // would start serving and not exit by itself.
    EXPECT_EQ(relay.WaitFor(30s), c.status);
    std::string output = ReadFile(dir.path() / "out.txt");
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    // Checked for each case, so neither a success message nor an error about the secrets file may
    // quote what the file holds.
    EXPECT_EQ(output.find(std::string(40, 's')), std::string::npos) << "no secret in the output";
  }
}

// SIGINT is someone at a terminal who wants the relay stopped: no drain.
TEST_F(RelayTest, SigintClosesBothEndsWithGoingAwayAtOnceAndTheRealHelperEnds) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(card.WaitForControl(1, 0, 10s));
  RelayProcess relay;
  const std::string id = RandomChannelId();
  RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("READY", 30).WaitClose(30),
                   ClientOptions::Page(relay.SecretsFile()));
  // A second channel with a waiting page, so the shutdown has to deal with both states. Together
  // they make the 2 channels in the log line below.
  RelayClient waiting(relay.Url(PagePath(RandomChannelId())), WsScript().WaitClose(30),
                      ClientOptions::Page(relay.SecretsFile()));
  Program helper(pcscd.SocketPath());
  helper.Start(relay.Url(HelperPath(id)));
  // READY comes from the real helper, so seeing it proves that the channel is paired and in use
  // when the signal arrives.
  ASSERT_TRUE(page.WaitForMessage("READY")) << page.Log() << relay.Log();
  ASSERT_TRUE(waiting.WaitFor("connected"));

  relay.Signal(SIGINT);
  // Ten seconds is the bound that makes "at once" testable; the page scripts would wait longer
  // than that for their close.
  EXPECT_EQ(relay.Wait(10s), 0) << relay.Log();
  ASSERT_EQ(page.WaitExit(), 0);
  EXPECT_EQ(page.CloseCode(), 1001) << page.Log();
  ASSERT_EQ(waiting.WaitExit(), 0);
  EXPECT_EQ(waiting.CloseCode(), 1001) << waiting.Log();
  EXPECT_EQ(helper.Wait(), 0) << helper.LogText();
  EXPECT_TRUE(relay.WaitForLog("relay: shutting down, closing 2 channels")) << relay.Log();
  EXPECT_TRUE(relay.WaitForLog("closed (shutdown)"));
  EXPECT_TRUE(relay.WaitForLog("relay: stopped"));
  EXPECT_EQ(relay.Log().find("relay: draining"), std::string::npos) << relay.Log();
}

// Valid JSON, since the relay refuses anything else from a page. The tag makes each exchange
// recognisable in the reply and is pasted in unescaped, so it must hold no quotes or backslashes.
std::string Ping(const std::string& tag) {
  return R"({"id":1,"method":"PING","params":{"tag":")" + tag + R"("}})";
}

// The start of a log line for one channel, with the id cut to the eight characters the relay
// shows. The channel tests during a drain use it to wait for the right one among several.
std::string ChannelLog(const std::string& id, const std::string& what) {
  return "relay: channel " + id.substr(0, 8) + ": " + what;
}

// GET target; the status and body.
std::pair<int, std::string> HttpAnswer(const RelayProcess& relay, const std::string& target) {
  // Without an answer the result is status 0 and the client's log as the body, so a failed
  // comparison prints what went wrong.
  ClientOptions http;
  http.http_method = "GET";
  RelayClient client(relay.Url(target), WsScript(), http);
  client.WaitExit();
  auto record = client.WaitFor("http", 0ms);
  return record ? std::pair{record->code, record->data} : std::pair{0, client.Log()};
}

// SIGTERM drains: /healthz says 503 at once, new channels are refused with 503 before the
// upgrade, and what is open goes on: a paired channel keeps passing messages, a waiting end
// pairs with its other end when that comes (in either order). The drain timeout is far
// off, so the relay exits because the last channel finished, and nobody saw 1001.
TEST_F(RelayTest, SigtermDrainsOpenChannelsToTheirEndAndRefusesNewOnes) {
  RelayOptions options;
  options.drain_timeout_seconds = 600;
  RelayProcess relay(options);
  TempDir dir;
  // Holds the paired page between its two pings until the refusals have been checked, which shows
  // that messages still pass during the drain and not only before it.
  const std::string go = (dir.path() / "go").string();
  const ClientOptions page = ClientOptions::Page(relay.SecretsFile());
  const WsScript echo = WsScript().Serve();

  const std::string paired = RandomChannelId();
  RelayClient paired_helper(relay.Url(HelperPath(paired)), echo, ClientOptions{});
  RelayClient paired_page(relay.Url(PagePath(paired)),
                          WsScript()
                              .SendText(Ping("before"))
                              .RecvUntil("before", 30)
                              .WaitFile(go, 60)
                              .SendText(Ping("during"))
                              .RecvUntil("during", 30)
                              .Close(1000),
                          page);
  // The first ping has gone there and back, so this channel is in real use when the signal comes.
  ASSERT_TRUE(paired_page.WaitForMessage("before")) << paired_page.Log() << relay.Log();
  // One channel waits with its page, one with its helper.
  const std::string page_first = RandomChannelId(), helper_first = RandomChannelId();
  // The ping is sent while no helper is there, so the relay has to hold it through the start of
  // the drain and deliver it to the helper that joins later.
  RelayClient waiting_page(relay.Url(PagePath(page_first)),
                           WsScript().SendText(Ping("held")).RecvUntil("held", 60).Close(1000),
                           page);
  RelayClient waiting_helper(relay.Url(HelperPath(helper_first)), echo, ClientOptions{});
  ASSERT_TRUE(relay.WaitForLog(ChannelLog(page_first, "page waiting"))) << relay.Log();
  ASSERT_TRUE(relay.WaitForLog(ChannelLog(helper_first, "helper waiting"))) << relay.Log();

  relay.Signal(SIGTERM);
  // Three channels: one paired, one with a waiting page and one with a waiting helper. Anything
  // sent after this line is logged meets a relay that is already draining.
  ASSERT_TRUE(relay.WaitForLog(
      "relay: draining: new channels refused, 3 channels open, waiting up to 600s"))
      << relay.Log();
  EXPECT_EQ(HttpAnswer(relay, "/healthz"), std::pair(503, std::string("draining\n")));
  // One id does for both attempts, as a refused page leaves no channel behind for the helper to
  // join.
  const std::string fresh = RandomChannelId();
  for (const auto& [path, as] :
       {std::pair{PagePath(fresh), page}, std::pair{HelperPath(fresh), ClientOptions{}}}) {
    RelayClient refused(relay.Url(path), WsScript(), as);
    ASSERT_EQ(refused.WaitExit(), 0);
    EXPECT_EQ(refused.Status(), 503) << path << refused.Log();
  }

  // These two join channels that already exist, so the drain lets them in where the new id was
  // refused.
  RelayClient late_helper(relay.Url(HelperPath(page_first)), echo, ClientOptions{});
  RelayClient late_page(relay.Url(PagePath(helper_first)),
                        WsScript().SendText(Ping("late")).RecvUntil("late", 30).Close(1000), page);
  WriteFile(go, "");
  // Sixty seconds is far below the drain timeout of 600, so an exit within it means that the drain
  // ended because the channels had finished.
  EXPECT_EQ(relay.Wait(60s), 0) << relay.Log();
  EXPECT_TRUE(relay.WaitForLog("relay: drain ended (every channel finished)")) << relay.Log();
  // Zero is the point here: nothing was left for the shutdown to cut off.
  EXPECT_TRUE(relay.WaitForLog("relay: shutting down, closing 0 channels")) << relay.Log();

  // Every close was a normal one: the pages closed themselves, the relay closed the
  // helpers after telling them the page had left.
  struct End {
    // Holds references, so the checks run on the clients above. A helper must have got
    // DISCONNECTED, a page the reply to its own ping.
    const char* name;
    RelayClient& client;
    std::string wanted;  // a message it must have got
  } ends[] = {
      {"paired page", paired_page, "during"},
      {"paired helper", paired_helper, kDisconnected},
      {"page first, page", waiting_page, "held"},
      {"page first, helper", late_helper, kDisconnected},
      {"helper first, page", late_page, "late"},
      {"helper first, helper", waiting_helper, kDisconnected},
  };
  for (End& end : ends) {
    SCOPED_TRACE(end.name);
    ASSERT_EQ(end.client.WaitExit(), 0);
    EXPECT_TRUE(end.client.WaitForMessage(end.wanted, 0ms)) << end.client.Log();
    EXPECT_EQ(end.client.CloseCode(), 1000) << end.client.Log();
  }
  EXPECT_EQ(relay.Log().find("closed (shutdown)"), std::string::npos) << relay.Log();
}

// A waiting end whose other end never comes does not hold the drain beyond the pair
// timeout: it gets 4001 as at any other time, and the drain ends with it.
TEST_F(RelayTest, ThePairTimeoutStillEndsAWaitingEndDuringADrain) {
  RelayOptions options;
  options.pair_timeout_seconds = 5;  // ample for the SIGTERM to come first
  options.drain_timeout_seconds = 600;
  RelayProcess relay(options);
  const std::string id = RandomChannelId();
  RelayClient page(relay.Url(PagePath(id)), WsScript().WaitClose(60),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_TRUE(relay.WaitForLog(ChannelLog(id, "page waiting"))) << relay.Log();
  relay.Signal(SIGTERM);
  // The drain must begin while the page is still waiting. The count of 1 shows that the pair
  // timeout had not closed it yet.
  ASSERT_TRUE(relay.WaitForLog("relay: draining: new channels refused, 1 channels open"))
      << relay.Log();
  // Thirty seconds lies between the pair timeout of 5 and the drain timeout of 600, so only the
  // former can explain an exit in time.
  EXPECT_EQ(relay.Wait(30s), 0) << relay.Log();
  EXPECT_TRUE(relay.WaitForLog("relay: drain ended (every channel finished)")) << relay.Log();
  ASSERT_EQ(page.WaitExit(), 0);
  EXPECT_EQ(page.CloseCode(), 4001) << page.Log();
}

// What ends a drain before its channels do: the drain timeout, a second SIGTERM, SIGINT;
// and drain_timeout_seconds 0, which closes at once. Whatever is left gets 1001 on both
// ends and the relay exits 0.
TEST_F(RelayTest, WhatIsLeftWhenADrainEndsIsClosedWithGoingAway) {
  struct Case {
    const char* name;
    int drain_timeout_seconds;
    std::vector<int> signals;
    // The start of the line that names what ended the drain. With no drain there is no such line,
    // and the count of open channels is checked instead.
    std::string log;
  } cases[] = {
      {"drain timeout", 1, {SIGTERM}, "relay: drain ended (time is up) after "},
      {"second SIGTERM", 600, {SIGTERM, SIGTERM}, "relay: drain ended (SIGTERM again) after "},
      {"SIGINT during the drain", 600, {SIGTERM, SIGINT}, "relay: drain ended (SIGINT) after "},
      {"no drain", 0, {SIGTERM}, "relay: shutting down, closing 1 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayOptions options;
    options.drain_timeout_seconds = c.drain_timeout_seconds;
    // A new relay for each case, since each case ends with its relay stopped.
    RelayProcess relay(options);
    const std::string id = RandomChannelId();
    RelayClient helper(relay.Url(HelperPath(id)), WsScript().WaitClose(60), ClientOptions{});
    RelayClient page(relay.Url(PagePath(id)), WsScript().WaitClose(60),
                     ClientOptions::Page(relay.SecretsFile()));
    ASSERT_TRUE(relay.WaitForLog("joined, paired")) << relay.Log();
    relay.Signal(c.signals[0]);
    if (c.signals.size() > 1) {
      // The second signal must wait until the first has taken effect. Two SIGTERMs close together
      // can merge into one, as ordinary signals do not queue, and a SIGINT that came first would
      // find no drain to end.
      ASSERT_TRUE(relay.WaitForLog("relay: draining: ")) << relay.Log();
      relay.Signal(c.signals[1]);
    }
    EXPECT_EQ(relay.Wait(30s), 0) << relay.Log();
    EXPECT_TRUE(relay.WaitForLog(c.log)) << relay.Log();
    // Compares two truths: the draining line has to be there when the timeout is above 0 and has
    // to be missing when it is 0.
    EXPECT_EQ(relay.Log().find("relay: draining") != std::string::npos, c.drain_timeout_seconds > 0)
        << relay.Log();
    for (RelayClient* end : {&helper, &page}) {
      ASSERT_EQ(end->WaitExit(), 0);
      EXPECT_EQ(end->CloseCode(), 1001) << end->Log();
    }
  }
}

TEST_F(RelayTest, SighupReloadsTheCertificateForNewConnections) {
  const TlsFiles& tls = TlsFiles::Get();
  RelayOptions options;
  options.pair_timeout_seconds = 600;  // the first page waits through the whole test
  RelayProcess relay(options);
  // Reloads happen locked in: the relay reads its files again, and nothing else.
  ASSERT_TRUE(relay.WaitForLog("relay: Sandbox in force: no new privileges, not dumpable, "))
      << relay.Log();
  RelayClient before(relay.Url(PagePath(RandomChannelId())), WsScript().WaitClose(30),
                     ClientOptions::Page(relay.SecretsFile()));
  // The record of the handshake keeps a hash of the certificate that was served, the reference for
  // both comparisons below.
  auto first = before.WaitFor("connected");
  ASSERT_TRUE(first) << before.Log();

  // A broken key: the reload is refused and the relay keeps serving the old certificate.
  WriteFile(relay.KeyFile(), "not a key\n");
  relay.Signal(SIGHUP);
  // The relay names the file it could not use. Waiting for this line ensures that the next
  // connection is made after the failed reload and not before it.
  ASSERT_TRUE(relay.WaitForLog("relay: reload failed, keeping the previous ones: key file"))
      << relay.Log();
  RelayClient still(relay.Url(PagePath(RandomChannelId())), WsScript(),
                    ClientOptions::Page(relay.SecretsFile()));
  auto kept = still.WaitFor("connected");
  ASSERT_TRUE(kept) << still.Log();
  EXPECT_EQ(kept->cert_sha256, first->cert_sha256) << "same certificate";

  // The certificate for other.example from the same CA: only a client that expects that
  // name accepts it, so a connection that succeeds saw the new one.
  std::filesystem::copy_file(tls.wrong_host_cert, relay.CertFile(),
                             std::filesystem::copy_options::overwrite_existing);
  // Certificate and key are both in place before the single signal. A reload between the two
  // copies would find a certificate and a key that do not belong together.
  std::filesystem::copy_file(tls.wrong_host_key, relay.KeyFile(),
                             std::filesystem::copy_options::overwrite_existing);
  relay.Signal(SIGHUP);
  ASSERT_TRUE(relay.WaitForLog("relay: reloaded certificate, key and secrets")) << relay.Log();
  ClientOptions renamed = ClientOptions::Page(relay.SecretsFile());
  renamed.server_name = "other.example";
  RelayClient after(relay.Url(PagePath(RandomChannelId())), WsScript(), renamed);
  auto second = after.WaitFor("connected");
  ASSERT_TRUE(second) << after.Log() << relay.Log();
  // An empty hash would make the two comparisons worthless: two missing values would count as the
  // same certificate, and one missing value as a different one.
  ASSERT_FALSE(first->cert_sha256.empty());
  EXPECT_NE(second->cert_sha256, first->cert_sha256);

  ASSERT_TRUE(before.WaitFor("connected", 0ms)) << "the open connection was not disturbed";
  // A close code of 0 means that no close has been recorded: the first page has lived through a
  // failed reload and a successful one.
  EXPECT_EQ(before.CloseCode(), 0) << before.Log();
}

TEST_F(RelayTest, PlainWebSocketBehindAProxyPassesTextBothWaysVerbatim) {
  RelayOptions options;
  options.tls = false;
  RelayProcess relay(options);
  const std::string id = RandomChannelId();
  // Chosen to show any rewriting: a relay that parsed the JSON and wrote it out again could turn
  // 2.50 into 2.5 or the escape into the character itself. The raw string keeps that escape as six
  // characters.
  const std::string from_page = R"({"method":"ANYTHING","params":{"x":[1,2.50,"\u003c"]}})";
  // The helper sends without waiting for CONNECTED, and neither end is told to come first, so the
  // text may be held for the page or passed straight on. The result has to be the same.
  RelayClient helper(
      relay.Url(HelperPath(id)),
      WsScript().SendText("not even JSON").RecvUntil("DISCONNECTED", 30).WaitClose(30),
      ClientOptions{});
  RelayClient page(relay.Url(PagePath(id)), WsScript().Recv().SendText(from_page).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
  EXPECT_EQ(page.Messages(), std::vector<std::string>{"not even JSON"});
  // The page's method is one that means nothing to the relay, and it still arrives unchanged
  // between the relay's own two messages.
  EXPECT_EQ(helper.Messages(), (std::vector<std::string>{kConnected, from_page, kDisconnected}));
  EXPECT_EQ(helper.CloseCode(), 1000);
}

}  // namespace
}  // namespace kartozweb::testing
