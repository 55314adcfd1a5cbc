// The built relay against real peers: the built kartozweb as the helper (private pcscd,
// virtual card, a SAM server), scripted pages with Origin and token, and stand-in helpers
// where a test needs to see exactly what the helper end is sent.
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "tests/e2e/program.hpp"
#include "tests/relay/relay_peers.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"
#include "textform/forms.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

const std::string kVersion = R"({"id":null,"method":"VERSION","params":{"version":"1.4.0"}})";
const std::string kReady = R"({"id":null,"method":"STATE","params":{"state":"READY"}})";
const std::string kConnected = R"({"id":null,"method":"STATE","params":{"state":"CONNECTED"}})";
const std::string kDisconnected = R"({"id":null,"method":"STATE","params":{"state":"DISCONNECTED"}})";

std::string EndpointRequest(int id, const std::string& endpoint) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"SAMSERVER_ENDPOINT","params":{"endpoint":")" + endpoint +
         R"("}})";
}

std::string PagePath(const std::string& id) { return "/c/" + id + "/page"; }
std::string HelperPath(const std::string& id) { return "/c/" + id + "/helper"; }

// The card and the SAM server of a whole session: the server asks for device information,
// sends one batch of two APDUs and closes with success.
struct CardAndSam {
  PcscdFixture pcscd;
  VirtualCard card{pcscd.CardPort()};
  std::unique_ptr<WsPeer> sam;

  CardAndSam() {
    card.SetHandler([](const Bytes& command) -> Bytes {
      if (command == Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}) return {0xAA, 0xBB, 0x90, 0x00};
      return {0x90, 0x00};
    });
    EXPECT_TRUE(card.Insert());
    EXPECT_TRUE(card.WaitForControl(1, 0, 10s)) << "the service powered the card up";
    WsScript script;
    script.SendText(R"({"id":1,"action":5})")
        .Recv()
        .SendText(R"({"id":2,"action":1,"arguments":["AKQEAAI_AA==","ALAAAAI="]})")
        .Recv()
        .SendText(R"({"action":3,"cause":0,"cause_args":[],"retry_enabled":false,"result":{"balance":12}})")
        .Close(1000);
    sam = std::make_unique<WsPeer>(script, TlsPeer({"kartoz1.1"}));
  }
};

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TlsFiles::Get(); }
};

// The whole session, once with the page first and once with the helper first.
class WholeSessionTest : public RelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WholeSessionTest, PageAndRealHelperRunASessionThroughTheRelay) {
  const bool helper_first = GetParam();
  CardAndSam peers;
  RelayProcess relay;
  const std::string id = RandomChannelId();
  const std::string endpoint = peers.sam->Url("/sam/1");

  WsScript page_script;
  page_script.Recv()
      .RecvUntil("READY")
      .SendText(EndpointRequest(7, endpoint))
      .RecvUntil(R"("id":7)", 30)
      .Close(1000);
  Program helper(peers.pcscd.SocketPath());
  std::unique_ptr<RelayClient> page;
  if (helper_first) {
    helper.Start(relay.Url(HelperPath(id)));
    ASSERT_TRUE(relay.WaitForLog(": helper waiting")) << relay.Log();
    page = std::make_unique<RelayClient>(relay.Url(PagePath(id)), page_script, ClientOptions::Page(relay.SecretsFile()));
  } else {
    page = std::make_unique<RelayClient>(relay.Url(PagePath(id)), page_script, ClientOptions::Page(relay.SecretsFile()));
    ASSERT_TRUE(relay.WaitForLog(": page waiting")) << relay.Log() << page->Log();
    helper.Start(relay.Url(HelperPath(id)));
  }
  ASSERT_EQ(helper.Wait(), 0) << helper.LogText() << relay.Log();
  ASSERT_EQ(page->WaitExit(), 0) << page->Log();

  auto connected = page->WaitFor("connected", 0ms);
  ASSERT_TRUE(connected) << page->Log();
  EXPECT_EQ(connected->subprotocol, "kartoz-relay.1");
  auto messages = page->Messages();
  ASSERT_EQ(messages.size(), 3u) << page->Log();
  EXPECT_EQ(messages[0], kVersion) << "the helper's VERSION reaches the page first, held or not";
  EXPECT_EQ(messages[1], kReady);
  EXPECT_EQ(messages[2],
            R"({"id":7,"result":{"finish_status":"SUCCESS","cause":0,"cause_args":[],"retry_enabled":false,"result":{"balance":12}}})");
  EXPECT_EQ(peers.sam->Messages().size(), 2u);
  EXPECT_TRUE(peers.card.Received().size() >= 2u);

  // The helper heard the page come and go from the relay.
  EXPECT_TRUE(helper.Logged("main: remote party connected")) << helper.LogText();
  EXPECT_TRUE(helper.Logged("main: remote party disconnected")) << helper.LogText();
  EXPECT_TRUE(helper.Logged("main: session with endpoint " + endpoint + " succeeded: true cause: 0"));

  const std::string shown = id.substr(0, 8);
  EXPECT_TRUE(relay.WaitForLog("relay: channel " + shown + ": " + (helper_first ? "page" : "helper") +
                               " joined, paired"));
  EXPECT_TRUE(relay.WaitForLog("relay: channel " + shown + ": closed (page_left) after "));
  std::string log = relay.Log();
  EXPECT_EQ(log.find(id), std::string::npos) << "ids are shortened in the log";
  EXPECT_EQ(log.find("SAMSERVER_ENDPOINT"), std::string::npos) << "no message contents in the log";
  EXPECT_EQ(log.find("/sam/1"), std::string::npos);

  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"page_left\"}"), 1);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_paired"), 0);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_waiting"), 0);
  EXPECT_EQ(relay.Metric("kartozweb_relay_messages_total{direction=\"page_to_helper\"}"), 1);
  EXPECT_EQ(relay.Metric("kartozweb_relay_messages_total{direction=\"helper_to_page\"}"), 3);
  EXPECT_EQ(relay.Metric("kartozweb_relay_bytes_total{direction=\"page_to_helper\"}"),
            EndpointRequest(7, endpoint).size());
}

INSTANTIATE_TEST_SUITE_P(Order, WholeSessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "HelperFirst" : "PageFirst"; });

TEST_F(RelayTest, EachEndWaitsForTheOtherOnlyUpToThePairTimeout) {
  PcscdFixture pcscd;
  RelayOptions options;
  options.pair_timeout_seconds = 1;
  RelayProcess relay(options);

  // A page whose helper never starts.
  const std::string lonely_page = RandomChannelId();
  RelayClient page(relay.Url(PagePath(lonely_page)), WsScript().WaitClose(30),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  EXPECT_EQ(page.CloseCode(), 4001) << page.Log();

  // The real helper, whose page never comes: closed the same way, it ends normally.
  Program helper(pcscd.SocketPath());
  helper.Start(relay.Url(HelperPath(RandomChannelId())));
  EXPECT_EQ(helper.Wait(), 0) << helper.LogText() << relay.Log();

  EXPECT_TRUE(relay.WaitForLog("closed (helper_not_started)")) << relay.Log();
  EXPECT_TRUE(relay.WaitForLog("closed (page_not_started)")) << relay.Log();
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"helper_not_started\"}"), 1);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_closed_total{reason=\"page_not_started\"}"), 1);

  // Either id is finished now: neither end may join it again.
  RelayClient late(relay.Url(PagePath(lonely_page)), WsScript(), ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(late.WaitExit(), 0);
  EXPECT_EQ(late.Status(), 409) << late.Log();
}

TEST_F(RelayTest, RefusalsBeforeTheUpgrade) {
  RelayProcess relay;
  TempDir other;
  WriteFile(other.path() / "secrets", "a-secret-the-relay-has-never-heard-of-at-all\n");
  const std::string other_secret = (other.path() / "secrets").string();

  auto page = [&](auto change) {
    ClientOptions o = ClientOptions::Page(relay.SecretsFile());
    change(o);
    return o;
  };
  struct Case {
    std::string name;
    std::string path;
    ClientOptions options;
    int status;
    std::string logged;
  } cases[] = {
      {"no Origin", PagePath(RandomChannelId()), page([](ClientOptions& o) { o.origin.reset(); }), 403, "origin missing"},
      {"foreign Origin", PagePath(RandomChannelId()), page([](ClientOptions& o) { o.origin = "https://evil.example"; }),
       403, "origin not allowed"},
      {"no token", PagePath(RandomChannelId()), page([](ClientOptions& o) { o.secret_file.clear(); }), 401,
       "token missing"},
      {"forged token", PagePath(RandomChannelId()), page([&](ClientOptions& o) { o.secret_file = other_secret; }), 401,
       "token signature does not match"},
      {"expired token", PagePath(RandomChannelId()), page([](ClientOptions& o) { o.expires_in = -5; }), 401,
       "token expired"},
      {"token for another channel", PagePath(RandomChannelId()),
       page([](ClientOptions& o) { o.token_id = RandomChannelId(); }), 401, "token for another channel"},
      {"token expiring too far ahead", PagePath(RandomChannelId()), page([](ClientOptions& o) { o.expires_in = 90000; }),
       401, "token expires too far ahead"},
      {"garbage token", PagePath(RandomChannelId()),
       page([](ClientOptions& o) {
         o.secret_file.clear();
         o.token = "not-a-token";
       }),
       401, "token malformed"},
      {"relay subprotocol not offered", PagePath(RandomChannelId()), page([](ClientOptions& o) { o.protocols.clear(); }),
       401, "subprotocol kartoz-relay.1 not offered"},
      {"id too short", "/c/" + RandomChannelId().substr(1) + "/page", ClientOptions::Page(relay.SecretsFile()), 404,
       "unknown path"},
      {"unknown end", "/c/" + RandomChannelId() + "/server", ClientOptions{}, 404, "unknown path"},
      {"plain GET on a channel", PagePath(RandomChannelId()), page([](ClientOptions& o) { o.http_method = "GET"; }), 400,
       "not a WebSocket upgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayClient client(relay.Url(c.path), WsScript(), c.options);
    ASSERT_EQ(client.WaitExit(), 0) << client.Log();
    EXPECT_EQ(client.Status(), c.status) << client.Log();
    EXPECT_TRUE(relay.WaitForLog(": " + std::to_string(c.status) + " " + c.logged)) << relay.Log();
  }
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"401\"}"), 7);
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"403\"}"), 2);
  EXPECT_EQ(relay.Metric("kartozweb_relay_channels_waiting"), 0) << "no refused page made a channel";
  std::string log = relay.Log();
  EXPECT_EQ(log.find("kartoz-token."), std::string::npos) << "no token in the log";
  EXPECT_EQ(log.find("not-a-token"), std::string::npos);

  ClientOptions http;
  http.http_method = "GET";
  RelayClient health(relay.Url("/healthz"), WsScript(), http);
  ASSERT_EQ(health.WaitExit(), 0);
  auto answer = health.WaitFor("http", 0ms);
  ASSERT_TRUE(answer) << health.Log();
  EXPECT_EQ(answer->code, 200);
  EXPECT_EQ(answer->data, "ok\n");
  EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(RelayTest, OneEndOfEachKindPerChannel) {
  RelayProcess relay;
  const std::string id = RandomChannelId();
  RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("hello", 30).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_TRUE(page.WaitFor("connected")) << page.Log();
  RelayClient second_page(relay.Url(PagePath(id)), WsScript(), ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(second_page.WaitExit(), 0);
  EXPECT_EQ(second_page.Status(), 409) << second_page.Log();

  RelayClient helper(relay.Url(HelperPath(id)), WsScript().SendText("hello").RecvUntil("DISCONNECTED", 30).WaitClose(30),
                      ClientOptions{});
  ASSERT_TRUE(helper.WaitFor("connected")) << helper.Log();
  RelayClient second_helper(relay.Url(HelperPath(id)), WsScript(), ClientOptions{});
  ASSERT_EQ(second_helper.WaitExit(), 0);
  EXPECT_EQ(second_helper.Status(), 409) << second_helper.Log();

  ASSERT_EQ(page.WaitExit(), 0);
  ASSERT_EQ(helper.WaitExit(), 0);
  EXPECT_EQ(helper.Messages(), (std::vector<std::string>{kConnected, kDisconnected}));
  EXPECT_EQ(helper.CloseCode(), 1000);
  EXPECT_TRUE(relay.WaitForLog(": 409 already connected"));

  for (const std::string& path : {PagePath(id), HelperPath(id)}) {
    RelayClient again(relay.Url(path), WsScript(), ClientOptions::Page(relay.SecretsFile()));
    ASSERT_EQ(again.WaitExit(), 0);
    EXPECT_EQ(again.Status(), 409) << path << " of a finished channel\n" << again.Log();
  }
  EXPECT_TRUE(relay.WaitForLog(": 409 channel finished"));
}

// More than the relay holds for a waiting end: it stops reading the helper instead of
// dropping anything, and after pairing every message arrives, in order.
TEST_F(RelayTest, ABusyHelperBeforePairingLosesNothing) {
  RelayProcess relay;
  const std::string id = RandomChannelId();
  constexpr int kCount = 40;
  WsScript helper_script;
  for (int i = 0; i < kCount; ++i) helper_script.SendText("helper message " + std::to_string(i) + " " + std::string(4000, 'x'));
  helper_script.RecvUntil("DISCONNECTED", 60).WaitClose(30);
  RelayClient helper(relay.Url(HelperPath(id)), helper_script, ClientOptions{});
  ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": helper waiting")) << relay.Log();
  RelayClient page(relay.Url(PagePath(id)),
                   WsScript().RecvUntil("helper message " + std::to_string(kCount - 1) + " ", 60).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
  auto messages = page.Messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kCount)) << relay.Log() << helper.Log();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(messages[i].starts_with("helper message " + std::to_string(i) + " ")) << i;
  }
  EXPECT_EQ(helper.Messages(), (std::vector<std::string>{kConnected, kDisconnected}));
}

TEST_F(RelayTest, AFullRelayRefusesNewChannelsButNotTheOtherEnd) {
  RelayOptions options;
  options.max_channels = 1;
  RelayProcess relay(options);
  const std::string id = RandomChannelId();
  RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("hi", 30).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_TRUE(relay.WaitForLog(": page waiting"));
  RelayClient other(relay.Url(PagePath(RandomChannelId())), WsScript(), ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(other.WaitExit(), 0);
  EXPECT_EQ(other.Status(), 503) << other.Log();
  EXPECT_TRUE(relay.WaitForLog(": 503 relay full"));
  RelayClient helper(relay.Url(HelperPath(id)), WsScript().SendText("hi").RecvUntil("DISCONNECTED", 30), ClientOptions{});
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  EXPECT_EQ(page.Messages(), std::vector<std::string>{"hi"});
  EXPECT_EQ(relay.Metric("kartozweb_relay_refusals_total{status=\"503\"}"), 1);
}

// What the page sends that the relay refuses: its socket closed with the code the page
// library names, the helper told DISCONNECTED and closed, the refused message never
// forwarded.
TEST_F(RelayTest, PageMessagesTheRelayRefuses) {
  RelayProcess relay;
  const std::string padded_ok =
      R"({"method":"VERSION","params":{"version":"x"},"pad":")" + std::string(10240 - 54, 'a') + "\"}";
  ASSERT_EQ(padded_ok.size(), 10240u);
  struct Case {
    std::string name;
    WsScript send;
    int page_code;
    std::string reason;
  } cases[] = {
      {"STATE from the page", WsScript().SendText(R"({"method":"STATE","params":{"state":"DISCONNECTED"}})"), 4004,
       "message_not_allowed"},
      {"not JSON", WsScript().SendText("hello"), 4004, "message_not_allowed"},
      {"binary", WsScript().SendBinary("7b7d"), 1003, "binary_message"},
      {"one byte over the limit", WsScript().SendText(padded_ok).SendSize(10241), 1009, "message_too_big"},
      {"endpoint outside the policy",
       WsScript().SendText(EndpointRequest(1, "wss://127.0.0.1:1/evil")), 4003, "endpoint_not_allowed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = RandomChannelId();
    RelayClient helper(relay.Url(HelperPath(id)), WsScript().RecvUntil("DISCONNECTED", 30).WaitClose(30), ClientOptions{});
    ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": helper waiting")) << relay.Log();
    c.send.WaitClose(30);
    RelayClient page(relay.Url(PagePath(id)), c.send, ClientOptions::Page(relay.SecretsFile()));
    ASSERT_EQ(page.WaitExit(), 0) << page.Log();
    EXPECT_EQ(page.CloseCode(), c.page_code) << page.Log() << relay.Log();
    ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
    std::vector<std::string> want{kConnected};
    if (c.page_code == 1009) want.push_back(padded_ok);  // exactly at the limit still passes
    want.push_back(kDisconnected);
    EXPECT_EQ(helper.Messages(), want);
    EXPECT_EQ(helper.CloseCode(), 1000) << helper.Log();
    EXPECT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": closed (" + c.reason + ")")) << relay.Log();
  }
}

TEST_F(RelayTest, AnEndpointOutsideThePolicyNeverReachesTheRealHelper) {
  CardAndSam peers;
  RelayProcess relay;  // allows host "localhost" only
  const std::string id = RandomChannelId();
  // Same server, named by an address the policy does not list.
  const std::string foreign = "wss://127.0.0.1:" + std::to_string(peers.sam->port()) + "/sam/1";
  RelayClient page(relay.Url(PagePath(id)),
                   WsScript().RecvUntil("READY", 30).SendText(EndpointRequest(3, foreign)).WaitClose(30),
                   ClientOptions::Page(relay.SecretsFile()));
  Program helper(peers.pcscd.SocketPath());
  helper.Start(relay.Url(HelperPath(id)));
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  EXPECT_EQ(page.CloseCode(), 4003) << page.Log();
  EXPECT_EQ(helper.Wait(), 0) << helper.LogText();
  EXPECT_TRUE(helper.Logged("main: remote party disconnected")) << helper.LogText();
  EXPECT_EQ(helper.LogText().find("starting sdk session"), std::string::npos) << helper.LogText();
  EXPECT_FALSE(peers.sam->WaitFor("connected", 0ms)) << "the SAM server was never contacted";
  EXPECT_TRUE(peers.card.Received().empty());
}

// However the helper goes, the page is closed with "helper gone"; what the helper sent
// before going still reaches the page.
TEST_F(RelayTest, HelperGoneClosesThePageWithItsOwnCode) {
  RelayProcess relay;
  struct Case {
    std::string name;
    std::function<void(WsScript&)> helper_ends;
    int helper_code;  // what the helper is sent, 0 when it just dropped
    std::string reason;
  } cases[] = {
      {"helper drops", [](WsScript& s) { s.Drop(); }, 0, "helper_left"},
      {"helper closes", [](WsScript& s) { s.Close(1000); }, 0, "helper_left"},
      {"helper sends binary", [](WsScript& s) { s.SendBinary("00").WaitClose(30); }, 1003, "binary_message"},
      {"helper sends over 64 KiB", [](WsScript& s) { s.SendSize(65537).WaitClose(30); }, 1009, "message_too_big"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = RandomChannelId();
    RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("bye", 30).WaitClose(30),
                     ClientOptions::Page(relay.SecretsFile()));
    ASSERT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": page waiting"));
    WsScript helper_script;
    helper_script.Recv().SendText("bye");
    c.helper_ends(helper_script);
    RelayClient helper(relay.Url(HelperPath(id)), helper_script, ClientOptions{});
    ASSERT_EQ(page.WaitExit(), 0) << page.Log();
    EXPECT_EQ(page.Messages(), std::vector<std::string>{"bye"}) << "helper messages pass verbatim";
    EXPECT_EQ(page.CloseCode(), 4002) << page.Log();
    ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
    if (c.helper_code != 0) {
      EXPECT_EQ(helper.CloseCode(), c.helper_code) << helper.Log();
    }
    EXPECT_TRUE(relay.WaitForLog("relay: channel " + id.substr(0, 8) + ": closed (" + c.reason + ")")) << relay.Log();
  }
}

TEST_F(RelayTest, TheProgramRefusesAConfigurationItCannotUse) {
  TempDir dir;
  const std::string secrets = (dir.path() / "secrets").string();
  WriteFile(secrets, std::string(40, 's') + "\n");
  ::chmod(secrets.c_str(), 0600);
  const std::string open_secrets = (dir.path() / "open-secrets").string();
  WriteFile(open_secrets, std::string(40, 's') + "\n");
  ::chmod(open_secrets.c_str(), 0644);
  auto config = [&](const std::string& secrets_file, const std::string& extra) {
    return R"({"listen":{"address":"127.0.0.1","port":0},"token_secrets_file":")" + secrets_file +
           R"(","allowed_origins":["https://shop.example"])" + extra + "}";
  };
  struct Case {
    std::string name, config;
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {"check a good configuration", config(secrets, ""), {"--check-config"}, 0, "configuration ok: 1 secret(s), plain ws"},
      {"misspelt key", config(secrets, R"(,"pair_timeout":5)"), {}, 1,
       "relay: configuration refused: " + (dir.path() / "config.json").string() + ": pair_timeout: unknown key"},
      {"secrets readable by others", config(open_secrets, ""), {}, 1,
       "relay: cannot start: secrets file " + open_secrets + " is accessible to others"},
      {"secrets readable by others, checked", config(open_secrets, ""), {"--check-config"}, 1,
       "configuration refused: secrets file " + open_secrets},
      {"missing certificate", config(secrets, R"(,"tls":{"certificate_file":"/nonexistent.pem","key_file":"/k"})"), {},
       1, "relay: cannot start: certificate file /nonexistent.pem"},
      {"unknown argument", config(secrets, ""), {"--bogus"}, 2, "kartozweb-relay: unknown argument: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.path() / "config.json", c.config);
    std::vector<std::string> argv{std::string(KARTOZWEB_BINARY_DIR) + "/kartozweb-relay", "--config",
                                  (dir.path() / "config.json").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process::Options run;
    run.output_path = (dir.path() / "out.txt").string();
    Process relay = Process::Start(argv, run);
    EXPECT_EQ(relay.WaitFor(30s), c.status);
    std::string output = ReadFile(dir.path() / "out.txt");
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    EXPECT_EQ(output.find(std::string(40, 's')), std::string::npos) << "no secret in the output";
  }
}

TEST_F(RelayTest, SigtermClosesBothEndsWithGoingAwayAndTheRealHelperEnds) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(card.WaitForControl(1, 0, 10s));
  RelayProcess relay;
  const std::string id = RandomChannelId();
  RelayClient page(relay.Url(PagePath(id)), WsScript().RecvUntil("READY", 30).WaitClose(30),
                   ClientOptions::Page(relay.SecretsFile()));
  RelayClient waiting(relay.Url(PagePath(RandomChannelId())), WsScript().WaitClose(30),
                      ClientOptions::Page(relay.SecretsFile()));
  Program helper(pcscd.SocketPath());
  helper.Start(relay.Url(HelperPath(id)));
  ASSERT_TRUE(page.WaitForMessage("READY")) << page.Log() << relay.Log();
  ASSERT_TRUE(waiting.WaitFor("connected"));

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(10s), 0) << relay.Log();
  ASSERT_EQ(page.WaitExit(), 0);
  EXPECT_EQ(page.CloseCode(), 1001) << page.Log();
  ASSERT_EQ(waiting.WaitExit(), 0);
  EXPECT_EQ(waiting.CloseCode(), 1001) << waiting.Log();
  EXPECT_EQ(helper.Wait(), 0) << helper.LogText();
  EXPECT_TRUE(relay.WaitForLog("relay: shutting down, closing 2 channels")) << relay.Log();
  EXPECT_TRUE(relay.WaitForLog("closed (shutdown)"));
  EXPECT_TRUE(relay.WaitForLog("relay: stopped"));
}

TEST_F(RelayTest, SighupReloadsTheCertificateForNewConnections) {
  const TlsFiles& tls = TlsFiles::Get();
  RelayOptions options;
  options.pair_timeout_seconds = 600;  // the first page waits through the whole test
  RelayProcess relay(options);
  // Reloads happen locked in: the relay reads its files again, and nothing else.
  ASSERT_TRUE(relay.WaitForLog("relay: Sandbox in force: no new privileges, not dumpable, ")) << relay.Log();
  RelayClient before(relay.Url(PagePath(RandomChannelId())), WsScript().WaitClose(30),
                     ClientOptions::Page(relay.SecretsFile()));
  auto first = before.WaitFor("connected");
  ASSERT_TRUE(first) << before.Log();

  // A broken key: the reload is refused and the relay keeps serving the old certificate.
  WriteFile(relay.KeyFile(), "not a key\n");
  relay.Signal(SIGHUP);
  ASSERT_TRUE(relay.WaitForLog("relay: reload failed, keeping the previous ones: key file")) << relay.Log();
  RelayClient still(relay.Url(PagePath(RandomChannelId())), WsScript(), ClientOptions::Page(relay.SecretsFile()));
  auto kept = still.WaitFor("connected");
  ASSERT_TRUE(kept) << still.Log();
  EXPECT_EQ(kept->cert_sha256, first->cert_sha256) << "same certificate";

  // The certificate for other.example from the same CA: only a client that expects that
  // name accepts it, so a connection that succeeds saw the new one.
  std::filesystem::copy_file(tls.wrong_host_cert, relay.CertFile(), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(tls.wrong_host_key, relay.KeyFile(), std::filesystem::copy_options::overwrite_existing);
  relay.Signal(SIGHUP);
  ASSERT_TRUE(relay.WaitForLog("relay: reloaded certificate, key and secrets")) << relay.Log();
  ClientOptions renamed = ClientOptions::Page(relay.SecretsFile());
  renamed.server_name = "other.example";
  RelayClient after(relay.Url(PagePath(RandomChannelId())), WsScript(), renamed);
  auto second = after.WaitFor("connected");
  ASSERT_TRUE(second) << after.Log() << relay.Log();
  ASSERT_FALSE(first->cert_sha256.empty());
  EXPECT_NE(second->cert_sha256, first->cert_sha256);

  ASSERT_TRUE(before.WaitFor("connected", 0ms)) << "the open connection was not disturbed";
  EXPECT_EQ(before.CloseCode(), 0) << before.Log();
}

TEST_F(RelayTest, PlainWebSocketBehindAProxyPassesTextBothWaysVerbatim) {
  RelayOptions options;
  options.tls = false;
  RelayProcess relay(options);
  const std::string id = RandomChannelId();
  const std::string from_page = R"({"method":"ANYTHING","params":{"x":[1,2.50,"\u003c"]}})";
  RelayClient helper(relay.Url(HelperPath(id)), WsScript().SendText("not even JSON").RecvUntil("DISCONNECTED", 30).WaitClose(30),
                     ClientOptions{});
  RelayClient page(relay.Url(PagePath(id)), WsScript().Recv().SendText(from_page).Close(1000),
                   ClientOptions::Page(relay.SecretsFile()));
  ASSERT_EQ(page.WaitExit(), 0) << page.Log();
  ASSERT_EQ(helper.WaitExit(), 0) << helper.Log();
  EXPECT_EQ(page.Messages(), std::vector<std::string>{"not even JSON"});
  EXPECT_EQ(helper.Messages(), (std::vector<std::string>{kConnected, from_page, kDisconnected}));
  EXPECT_EQ(helper.CloseCode(), 1000);
}

}  // namespace
}  // namespace kartozweb::testing
