// The built program driven as the browser drives it: a relay that plays the page, SAM
// servers, a private pcscd with a virtual reader and card. Log lines are checked by text.
#include <gtest/gtest.h>

#include "tests/e2e/program.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

const std::string kConnected = wire::RelayState("CONNECTED");
const std::string kDisconnected = wire::RelayState("DISCONNECTED");

// A card that answers SELECT with its data pending (61 04), wants the exact length for
// GET RESPONSE (6C 04), and answers READ BINARY at once.
Bytes CardAnswer(const Bytes& command) {
  // One SELECT takes three exchanges: 61 04 says four bytes are waiting, a GET RESPONSE asking for
  // 00 is told 6C 04, and the repeat asking for 04 gets 01 02 03 04 with 90 00. Any command not
  // listed gets 6D 00, so a wrong follow-up shows in the answers.
  if (command == Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}) return {0x61, 0x04};
  if (command == Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}) return {0x6C, 0x04};
  if (command == Bytes{0x00, 0xC0, 0x00, 0x00, 0x04}) return {0x01, 0x02, 0x03, 0x04, 0x90, 0x00};
  if (command == Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}) return {0xAA, 0xBB, 0x90, 0x00};
  return {0x6D, 0x00};
}

// The service has taken the card in once it powers it up; only then is the first report READY.
bool CardPoweredUp(const VirtualCard& card) {
  constexpr std::uint8_t kPowerOn = 1;
  return card.WaitForControl(kPowerOn, 0, 10s);
}

class ProgramTest : public ::testing::Test {
 protected:
  // Gets the TLS files once before the first test; Program::Start later takes the CA path from the
  // same place.
  static void SetUpTestSuite() { TlsFiles::Get(); }
};

// Follows one session through all its parties: the page asks for it, the SAM server questions the
// card through the program, and the verdict travels back to the page. The card is powered up
// before the launch, because the test expects exactly one state report, READY.
TEST_F(ProgramTest, WholeSessionFromLaunchToSuccess) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  card.SetHandler(CardAnswer);
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(CardPoweredUp(card));

  const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
  const Bytes read{0x00, 0xB0, 0x00, 0x00, 0x02};
  // The 30-digit number and the trailing zero of 1.50 would not survive being parsed into ordinary
  // numbers and written out again, so the comparison with the page's message shows that the result
  // is passed on as text.
  const std::string result =
      R"({"balance":123456789012345678901234567890,"items":[{"a":null},1.50]})";
  WsScript sam;
  // Each Recv holds back the next step until the program has answered, which is why the server
  // ends up with exactly two messages: the device information and the batch's answers.
  sam.SendText(wire::DeviceInfoRequest(1))
      .Recv()
      .SendText(wire::ApduBatch(2, {select, read}))
      .Recv()
      .SendText(wire::CloseSuccess(result))
      .Close(1000);
  WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}));

  WsScript relay;
  relay.Recv()
      .SendText(kConnected)
      .RecvUntil("READY")
      .SendText(wire::EndpointRequest(7, sam_peer.Url("/sam")))
      .RecvUntil(R"("id":7)", 30)
      .SendText(kDisconnected)
      .WaitClose();
  WsPeer relay_peer(relay, TlsPeer());

  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url("/relay"));
  ASSERT_EQ(program.Wait(), 0) << program.LogText();

  auto page = relay_peer.Messages();
  // The version, one state report and one answer. The exact count also catches a state reported
  // twice.
  ASSERT_EQ(page.size(), 3u) << program.LogText();
  EXPECT_EQ(page[0].data, wire::Version());
  EXPECT_EQ(page[1].data, wire::ProgramState("READY"));
  EXPECT_EQ(page[2].data, wire::SessionSuccess(7, result));

  auto server = sam_peer.Messages();
  ASSERT_EQ(server.size(), 2u);
  const std::string reader = pcscd.ReaderName();
  EXPECT_TRUE(server[0].data.find(R"("card_reader_name":")" + reader + "\"") != std::string::npos)
      << server[0].data;
  // The two exchanges after SELECT stay hidden from the server: it gets the four fetched bytes
  // followed by the 61 04 of the first response, not the 90 00 of the last.
  EXPECT_EQ(server[1].data,
            wire::ApduAnswers(2, {{0x01, 0x02, 0x03, 0x04, 0x61, 0x04}, {0xAA, 0xBB, 0x90, 0x00}}) +
                "\n");

  const std::string endpoint = sam_peer.Url("/sam");
  // Only the presence of each line is checked, not the order. The two spaces before the first
  // arrow stand around an empty previous state.
  for (const std::string& line : std::vector<std::string>{
           "main: remote party connected",
           "main: local state changed:  -> READY",
           "main: starting sdk session; endpoint: " + endpoint + " reader: " + reader,
           "main: session with endpoint " + endpoint + " succeeded: true cause: 0",
           "main: remote party disconnected",
       }) {
    EXPECT_TRUE(program.Logged(line)) << line << "\n" << program.LogText();
  }
  // No wrapper is used here, so pid() is the program's own.
  EXPECT_TRUE(program.Logged("Quitting (pid = " + std::to_string(program.pid()) + ")"));
}

TEST_F(ProgramTest, CardPulledAndPutBackIsReportedToThePage) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(CardPoweredUp(card));
  WsScript relay;
  relay.Recv()
      .SendText(kConnected)
      .RecvUntil("READY")
      .RecvUntil("NO_CARD", 30)
      .RecvUntil("READY", 30)
      .SendText(kDisconnected)
      .WaitClose();
  WsPeer relay_peer(relay, TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url("/relay"));

  // Message 0 is the version, so the first READY has index 1. Each change of the card waits for
  // the report of the one before, or a quick pull and return could pass unnoticed.
  ASSERT_EQ(WaitForMessage(relay_peer, "READY"), 1) << program.LogText();
  card.Remove();
  ASSERT_EQ(WaitForMessage(relay_peer, "NO_CARD"), 2) << program.LogText();
  ASSERT_TRUE(card.Insert());
  // The second READY cannot be awaited with WaitForMessage, which would find the first one at
  // once. The relay's script waits for it instead and then ends the run, so the checks below come
  // after the exit.
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  auto page = relay_peer.Messages();
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[3].data, wire::ProgramState("READY"));
  EXPECT_TRUE(program.Logged("main: local state changed: READY -> NO_CARD"));
  EXPECT_TRUE(program.Logged("main: local state changed: NO_CARD -> READY"));
}

// The page asks at once, without reporting the remote party connected, and no card is inserted.
// The session still runs, and the server's request gets an error instead of a card's answer.
TEST_F(ProgramTest, EndpointRequestBeforeConnectedRunsWithoutACard) {
  PcscdFixture pcscd;
  WsScript sam;
  // The id 11 has to come back in the error report, which ties the failure to this request.
  sam.SendText(R"({"id":11,"action":1,"arguments":["AKQEAA=="]})")
      .Recv()
      .SendText(wire::CloseFailure(5, R"(["a",1])", true))
      .Close(1000);
  WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}));
  WsPeer relay_peer(PageAsking({sam_peer.Url()}), TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url());
  ASSERT_EQ(program.Wait(), 0) << program.LogText();

  auto server = sam_peer.Messages();
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0].data, wire::ErrorReport(102, "Cannot connect to card", 11) + "\n");
  auto page = relay_peer.Messages();
  // Just the version and the answer: no state report is expected when the relay never said
  // CONNECTED.
  ASSERT_EQ(page.size(), 2u);
  // The server's verdict stands, and the page learns that the card could not be reached.
  EXPECT_EQ(page[1].data, wire::SessionVerdict(1, 5, R"(["a",1])", true, "CARD_UNAVAILABLE"));
  // The blank before the semicolon is the empty state: neither side had one when the request came.
  EXPECT_TRUE(program.Logged("main: got endpoint request but remote state is ; continuing anyway"));
  EXPECT_TRUE(program.Logged("main: got endpoint request but local state is ; continuing anyway"));
  // The reader's name is empty too, and Logged compares whole messages, so the trailing space
  // matters.
  EXPECT_TRUE(
      program.Logged("main: starting sdk session; endpoint: " + sam_peer.Url() + " reader: "));
  EXPECT_TRUE(program.Logged("main: session with endpoint " + sam_peer.Url() +
                             " succeeded: false cause: 5"));
}

TEST_F(ProgramTest, EachWayToQuitEndsWithItsLineAndStatusZero) {
  struct Case {
    std::string name;
    // Adds the last steps to a script whose opening is the same for all cases.
    std::function<void(WsScript&)> relay_end;
    bool kill_pcscd;
    std::string line;
  };
  const Case cases[] = {
      {"clean close", [](WsScript& s) { s.Close(1000); }, false, "main: proxy closed"},
      {"unclean close", [](WsScript& s) { s.Close(1001); }, false,
       "main: proxy error: proxy: websocket error"},
      {"tcp drop", [](WsScript& s) { s.Drop(); }, false,
       "main: proxy error: proxy: websocket error"},
      {"disconnected", [](WsScript& s) { s.SendText(kDisconnected).WaitClose(); }, false,
       "main: remote party disconnected"},
      {"pcscd killed", [](WsScript& s) { s.WaitClose(30); }, true,
       "main: card monitor error: cardmonitor: smart card service is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case, since one of them kills it.
    PcscdFixture pcscd;
    WsScript relay;
    relay.Recv().SendText(kConnected).RecvUntil("STATE");
    c.relay_end(relay);
    WsPeer relay_peer(relay, TlsPeer());
    Program program(pcscd.SocketPath());
    program.Start(relay_peer.Url());
    if (c.kill_pcscd) {
      // NO_CARD shows that the card monitor is running. A service lost during start-up would take
      // the fatal path instead, with status 1 and another last line.
      ASSERT_GE(WaitForMessage(relay_peer, "NO_CARD"), 0) << program.LogText();
      pcscd.Kill();
    }
    ASSERT_EQ(program.Wait(), 0) << program.LogText();
    auto lines = program.LogMessages();
    auto quitting = std::find(lines.begin(), lines.end(),
                              "Quitting (pid = " + std::to_string(program.pid()) + ")");
    ASSERT_NE(quitting, lines.end()) << program.LogText();
    // The check below reads the line before this one, so there has to be one.
    ASSERT_NE(quitting, lines.begin());
    // The cause has to stand directly before the quitting line, not just somewhere in the log.
    EXPECT_EQ(*(quitting - 1), c.line) << program.LogText();
  }
}

TEST_F(ProgramTest, FatalStartUpFailuresExitWithOne) {
  {
    Program program("/nonexistent/pcscd.comm");
    // No relay is started for this address, yet the last line has to name the card monitor's
    // failure, not the relay's.
    program.Start("wss://localhost:1/");
    ASSERT_EQ(program.Wait(), 1);
    EXPECT_TRUE(program.LastLine().starts_with("Failed to create monitor: SCardEstablishContext: "))
        << program.LogText();
  }
  {
    // With the service running, the relay is the only thing that can fail.
    PcscdFixture pcscd;
    Program program(pcscd.SocketPath());
    program.Start("wss://localhost:" + std::to_string(FreeTcpPort()) + "/");
    ASSERT_EQ(program.Wait(), 1);
    EXPECT_TRUE(program.LastLine().starts_with("Failed to create proxy client: "))
        << program.LogText();
  }
}

TEST_F(ProgramTest, ThePageSeesACauseForEachKindOfSessionFailure) {
  PcscdFixture pcscd;
  const TlsFiles& tls = TlsFiles::Get();
  // Offers the expected subprotocol like a sound server, so that the certificate, which the CA
  // given to the program does not vouch for, is its only fault.
  WsPeerOptions untrusted = TlsPeer({"kartoz1.1"});
  untrusted.cert = tls.untrusted_cert;
  untrusted.key = tls.untrusted_key;
  WsPeer bad_cert(WsScript().WaitClose(), untrusted);
  WsPeer hangs_up(WsScript().Close(1001), TlsPeer({"kartoz1.1"}));
  WsPeer no_subprotocol(WsScript().WaitClose(), TlsPeer());
  // Reports cause 0 but carries no result field.
  WsPeer incomplete(WsScript().SendText(R"({"action":3,"cause":0,"cause_args":[]})").WaitClose(),
                    TlsPeer({"kartoz1.1"}));
  struct Case {
    std::string endpoint;
    int cause;
    std::string reason;
  };
  // The order matters, as each position gives the request's id. The first two share cause 1011 and
  // differ only in the reason: the second host is missing from the default config, which allows
  // localhost alone.
  const std::vector<Case> cases = {
      {"wss://localhost:" + std::to_string(FreeTcpPort()) + "/", 1011, "SAM_UNREACHABLE"},
      {"wss://evil.test/", 1011, "ENDPOINT_NOT_ALLOWED"},
      {bad_cert.Url(), 1012, "SAM_TLS"},
      {hangs_up.Url(), 1013, "SAM_GONE"},
      {no_subprotocol.Url(), 1014, "SAM_SUBPROTOCOL"},
      {incomplete.Url(), 999, "SAM_PROTOCOL"},
  };
  std::vector<std::string> endpoints;
  for (const Case& c : cases) endpoints.push_back(c.endpoint);
  WsPeer relay_peer(PageAsking(endpoints), TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url());
  // All six failures happen in one run, so a failed session must not end the program or spoil the
  // next.
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  auto page = relay_peer.Messages();
  ASSERT_EQ(page.size(), cases.size() + 1) << program.LogText();
  for (size_t i = 0; i < cases.size(); ++i) {
    // The version shifts the answers by one and ids start at 1: the untrusted certificate is
    // cases[2], so its answer is page[3], with id 3 and cause 1012.
    EXPECT_EQ(page[i + 1].data,
              wire::SessionFailure(static_cast<int>(i + 1), cases[i].cause, cases[i].reason))
        << cases[i].endpoint;
  }
}

}  // namespace
}  // namespace kartozweb::testing
