// Faults injected into the running program: peers that vanish mid-session, a card pulled
// out mid-batch, the smart-card service killed, a data directory that turns read-only or
// runs full, a damaged state file. Each case checks what the page, the SAM server and the
// log saw and how the program ended; every wait is bounded, and an exit by a signal shows
// as a status other than 0.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <regex>

#include "tests/e2e/program.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"
#include "textform/forms.hpp"

namespace kartozweb::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using wire::ApduBatch;
using wire::EndpointRequest;
using wire::ResponseTo;

const std::string kConnected = wire::RelayState("CONNECTED");
const std::string kDisconnected = wire::RelayState("DISCONNECTED");
const std::string kVersion = wire::Version();
const std::string kReady = wire::ProgramState("READY");
const std::string kNoCard = wire::ProgramState("NO_CARD");
const std::string kDeviceInfo = wire::DeviceInfoRequest(1);
const std::string kCloseSuccess = wire::CloseSuccess();

const Bytes kSelect{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
const Bytes kRead{0x00, 0xB0, 0x00, 0x00, 0x02};
// A command the card takes its time over in some tests.
const Bytes kSlow{0x80, 0xCA, 0x9F, 0x7F, 0x00};

// Every answer carries data, so no GET RESPONSE follows and the card sees only the batch.
Bytes Answer(const Bytes& command) { return {command.at(1), 0x90, 0x00}; }

// What the SAM server receives for a batch the card answered in full.
std::string BatchAnswer(int id, const std::vector<Bytes>& commands) {
  std::vector<Bytes> answers;
  for (const Bytes& c : commands) answers.push_back(Answer(c));
  return wire::ApduAnswers(id, answers) + "\n";
}

std::string TransmitFailed(int id, const std::string& message) {
  return wire::ErrorReport(103, message, id) + "\n";
}

std::vector<std::string> Data(const std::vector<WsRecord>& records) {
  std::vector<std::string> out;
  for (const WsRecord& r : records) out.push_back(r.data);
  return out;
}

// The service has taken the card in once it powers it up; only then is the first report READY.
bool CardPoweredUp(const VirtualCard& card) {
  constexpr std::uint8_t kPowerOn = 1;
  return card.WaitForControl(kPowerOn, 0, 10s);
}

// Files whose appearance lets a scripted peer go on past its WaitFile step.
class GoAheads {
 public:
  std::string Path(std::string_view name) const { return (dir_.path() / name).string(); }
  void Give(std::string_view name) const { WriteFile(dir_.path() / name, ""); }

 private:
  TempDir dir_;
};

std::string QuittingLine(const Program& program) {
  return "Quitting (pid = " + std::to_string(program.pid()) + ")";
}

// Position of the first log message equal to `line`, or -1.
long IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto at = std::find(lines.begin(), lines.end(), line);
  return at == lines.end() ? -1 : at - lines.begin();
}

// The loop's last line: the one right before the Quitting line.
std::string LineBeforeQuitting(const Program& program) {
  const std::vector<std::string> lines = program.LogMessages();
  const long quitting = IndexOf(lines, QuittingLine(program));
  return quitting > 0 ? lines[static_cast<std::size_t>(quitting - 1)] : "(no Quitting line)";
}

// Every line is "YYYY/MM/DD HH:MM:SS.uuuuuu message", and no message holds a second time
// stamp (what a line glued to the rest of a cut-off one looks like).
std::string MalformedLogLine(const std::string& text) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return text.substr(at) + " (no line end)";
    const std::string line = text.substr(at, end - at);
    if (line.size() < 27 || !std::regex_match(line.substr(0, 27), stamp) ||
        std::regex_search(line.substr(27), stamp)) {
      return line;
    }
    at = end + 1;
  }
  return "";
}

std::vector<fs::path> Backups(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("log-") && name.ends_with(".txt")) out.push_back(entry.path());
  }
  return out;
}

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TlsFiles::Get(); }
};

TEST_F(FaultsTest, RelayGoneMidSessionTheSessionFinishesThenTheProgramQuits) {
  struct Case {
    const char* name;
    bool drop;  // TCP ends without a close frame; else a clean close
    std::string loop_end;
  };
  const Case cases[] = {
      {"tcp dropped", true, "main: proxy error: proxy: websocket error"},
      {"closed with 1000", false, "main: proxy closed"},
  };
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  card.SetHandler(Answer);
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(CardPoweredUp(card));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoAheads go;
    WsScript sam;
    sam.SendText(kDeviceInfo)
        .Recv()
        .WaitFile(go.Path("batch"))
        .SendText(ApduBatch(2, {kSelect, kRead}))
        .Recv()
        .SendText(kCloseSuccess)
        .Close(1000);
    WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}));
    WsScript relay;
    relay.Recv()
        .SendText(kConnected)
        .RecvUntil("READY")
        .SendText(EndpointRequest(7, sam_peer.Url()));
    relay.WaitFile(go.Path("relay"));
    if (c.drop) {
      relay.Drop();
    } else {
      relay.Close(1000);
    }
    WsPeer relay_peer(relay, TlsPeer());
    Program program(pcscd.SocketPath());
    program.Start(relay_peer.Url());

    // The relay goes while the session is under way, and the server goes on with it.
    ASSERT_GE(WaitForMessage(sam_peer, "device_type"), 0) << program.LogText();
    go.Give("relay");
    ASSERT_TRUE(relay_peer.WaitFor("done")) << relay_peer.Log();
    go.Give("batch");
    ASSERT_EQ(program.Wait(), 0) << program.LogText();

    const auto server = Data(sam_peer.Messages());
    ASSERT_EQ(server.size(), 2u) << program.LogText();
    EXPECT_EQ(server[1], BatchAnswer(2, {kSelect, kRead}));
    // Nothing reached the page after the relay went.
    EXPECT_EQ(Data(relay_peer.Messages()), (std::vector<std::string>{kVersion, kReady}));

    const auto lines = program.LogMessages();
    const long finished = IndexOf(
        lines, "main: session with endpoint " + sam_peer.Url() + " succeeded: true cause: 0");
    ASSERT_GE(finished, 0) << program.LogText();
    EXPECT_GT(IndexOf(lines, c.loop_end), finished) << program.LogText();
    EXPECT_EQ(LineBeforeQuitting(program), c.loop_end) << program.LogText();
    if (c.drop) {
      EXPECT_TRUE(program.Logged("proxy: unclean websocket close: 1006")) << program.LogText();
    }
  }
}

// The relay closes with 1000 and then neither answers nor ends TCP: the program ends TCP
// itself within its close limit and exits 0, long before the peer would let go (the
// peer notes "held" if it is still connected when its 45 s are over).
TEST_F(FaultsTest, RelayThatClosesAndHoldsTcpCannotKeepTheProgramRunning) {
  PcscdFixture pcscd;
  RawPeer relay(RawScript().Handshake().Recv().Close(1000).Hold(45), RawPeerOptions().Tls());
  Program program(pcscd.SocketPath());
  program.Start(relay.Url("/relay"));

  ASSERT_EQ(program.Wait(90s), 0) << program.LogText();
  EXPECT_EQ(LineBeforeQuitting(program), "main: proxy closed") << program.LogText();
  EXPECT_FALSE(program.Logged("proxy: unclean websocket close: 1000")) << program.LogText();
  auto echo = relay.WaitFor("close");
  ASSERT_TRUE(echo) << relay.Log();
  EXPECT_EQ(echo->code, 1000);
  EXPECT_TRUE(relay.WaitFor("gone"));
  EXPECT_FALSE(relay.WaitFor("held", 0ms));
}

// A relay that accepts TCP and never answers: start-up fails with the fatal line once the
// opening limit (the real 30 s: the program takes no settings for it) is over.
TEST_F(FaultsTest, SilentRelayAtStartUpIsFatal) {
  PcscdFixture pcscd;
  SilentListener relay;
  Program program(pcscd.SocketPath());
  const std::string where = "localhost:" + std::to_string(relay.port());
  program.Start("wss://" + where + "/relay");

  ASSERT_EQ(program.Wait(90s), 1) << program.LogText();
  EXPECT_EQ(program.LastLine(),
            "Failed to create proxy client: tls: handshake with " + where +
                " did not finish within 30s (the limit for opening the connection)");
}

// A SAM server that accepts TCP and never answers used to hold the main loop for good, so
// the page's DISCONNECTED, waiting behind the session, was never taken. Now the session
// fails once the opening limit (the real 30 s) is over, the page gets its answer, and the
// program ends on DISCONNECTED.
TEST_F(FaultsTest, SilentSamServerCannotKeepTheProgramFromEnding) {
  PcscdFixture pcscd;
  SilentListener sam;
  const std::string endpoint = "wss://localhost:" + std::to_string(sam.port()) + "/sam";
  WsScript relay;
  relay.Recv()
      .SendText(kConnected)
      .SendText(EndpointRequest(7, endpoint))
      .SendText(kDisconnected)
      .RecvUntil(ResponseTo(7), 90)
      .WaitClose(30);
  WsPeer relay_peer(relay, TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url("/relay"));

  ASSERT_EQ(program.Wait(120s), 0) << program.LogText();
  // The relay's record is complete once its script has seen the program close.
  ASSERT_EQ(relay_peer.WaitExit(), 0) << relay_peer.Log();
  const int answer = WaitForMessage(relay_peer, ResponseTo(7), 0s);
  ASSERT_GE(answer, 0) << program.LogText();
  EXPECT_EQ(relay_peer.Messages()[static_cast<std::size_t>(answer)].data,
            wire::SessionFailure(7, 1012, "SAM_TLS"));
  EXPECT_TRUE(program.Logged("sdk: could not connect to endpoint " + endpoint +
                             ": tls: handshake with localhost:" + std::to_string(sam.port()) +
                             " did not finish within 30s (the limit for opening the connection)"))
      << program.LogText();
  EXPECT_EQ(LineBeforeQuitting(program), "main: remote party disconnected") << program.LogText();
}

TEST_F(FaultsTest, SamServerGoneMidBatchFailsThatSessionAndThePageIsServedOn) {
  PcscdFixture pcscd;
  GoAheads go;
  // Each of these servers goes away (TCP, no close frame) while the card works on the
  // slow command of a batch: the first in its first batch, the second in its second batch,
  // after it received the answers to the first.
  WsPeer first(
      WsScript().SendText(ApduBatch(1, {kSelect, kSlow, kRead})).WaitFile(go.Path("0")).Drop(),
      TlsPeer({"kartoz1.1"}));
  WsPeer second(WsScript()
                    .SendText(ApduBatch(1, {kSelect}))
                    .Recv()
                    .SendText(ApduBatch(2, {kSlow, kRead}))
                    .WaitFile(go.Path("1"))
                    .Drop(),
                TlsPeer({"kartoz1.1"}));
  WsPeer healthy(WsScript()
                     .SendText(ApduBatch(1, {kSelect, kRead}))
                     .Recv()
                     .SendText(kCloseSuccess)
                     .Close(1000),
                 TlsPeer({"kartoz1.1"}));
  const WsPeer* vanishing[] = {&first, &second};
  std::atomic<int> slow_seen{0};
  VirtualCard card(pcscd.CardPort());  // after what its handler uses, so it ends first
  card.SetHandler([&](const Bytes& command) {
    if (command == kSlow) {
      const int i = slow_seen++;
      if (i < 2) {
        go.Give(std::to_string(i));
        vanishing[i]->WaitFor("done", 30s);
      }
    }
    return Answer(command);
  });
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(CardPoweredUp(card));

  WsPeer relay_peer(PageAsking({first.Url(), second.Url(), healthy.Url()}, true), TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url());
  ASSERT_EQ(program.Wait(), 0) << program.LogText();

  EXPECT_EQ(Data(relay_peer.Messages()),
            (std::vector<std::string>{kVersion, kReady, wire::SessionFailure(1, 1013, "SAM_GONE"),
                                      wire::SessionFailure(2, 1013, "SAM_GONE"),
                                      wire::SessionSuccess(3)}))
      << program.LogText();
  EXPECT_EQ(Data(second.Messages()), std::vector<std::string>{BatchAnswer(1, {kSelect})});
  EXPECT_EQ(Data(healthy.Messages()), std::vector<std::string>{BatchAnswer(1, {kSelect, kRead})});
  // A batch the server no longer waits for still runs to its end; the card is free again
  // for the next session.
  EXPECT_EQ(card.Received(),
            (std::vector<Bytes>{kSelect, kSlow, kRead, kSelect, kSlow, kRead, kSelect, kRead}));
  for (const WsPeer* sam : {&first, &second}) {
    EXPECT_TRUE(
        program.Logged("main: session with endpoint " + sam->Url() + " failed: sdk: disconnected"))
        << program.LogText();
  }
}

TEST_F(FaultsTest, CardPulledMidBatchGoesToTheServerThenThePage) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  card.SetHandler(Answer);
  card.DropAtApdu(2);
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(CardPoweredUp(card));
  WsScript sam;
  sam.SendText(ApduBatch(1, {kSelect, kRead, kSelect}))
      .Recv()
      .SendText(ApduBatch(2, {kSelect}))
      .Recv()
      .SendText(wire::CloseFailure(7, R"(["card"])", true))
      .Close(1000);
  WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}));
  WsScript relay;
  relay.Recv()
      .SendText(kConnected)
      .RecvUntil("READY")
      .SendText(EndpointRequest(3, sam_peer.Url()))
      .RecvUntil(ResponseTo(3), 30)
      .RecvUntil("NO_CARD", 30)
      .SendText(kDisconnected)
      .WaitClose(30);
  WsPeer relay_peer(relay, TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url());
  ASSERT_EQ(program.Wait(), 0) << program.LogText();

  // The card went with the second command: the rest of that batch is not sent, both
  // batches are answered with 103, and the session goes on to the server's verdict.
  EXPECT_EQ(card.Received(), (std::vector<Bytes>{kSelect, kRead}));
  const auto server = Data(sam_peer.Messages());
  ASSERT_EQ(server.size(), 2u) << program.LogText();
  EXPECT_EQ(server[0], TransmitFailed(1, "cardconn: APDU transmission failed"));
  // Whether the service has noticed the removal by the next batch is a matter of its own
  // polling: the transfer fails, or the card is reported gone.
  EXPECT_TRUE(server[1] == TransmitFailed(2, "cardconn: APDU transmission failed") ||
              server[1] == TransmitFailed(2, "cardconn: smart card is unavailable"))
      << server[1];
  EXPECT_TRUE(program.Logged("sdk: tried to transmit: " + textform::Hex(kRead)))
      << program.LogText();
  // The page learns the outcome first, then that the card is gone.
  EXPECT_EQ(Data(relay_peer.Messages()),
            (std::vector<std::string>{
                kVersion, kReady,
                wire::SessionVerdict(3, 7, R"(["card"])", true, "CARD_UNAVAILABLE"), kNoCard}))
      << program.LogText();
  const auto lines = program.LogMessages();
  EXPECT_GT(IndexOf(lines, "main: local state changed: READY -> NO_CARD"),
            IndexOf(lines, "main: session with endpoint " + sam_peer.Url() +
                               " succeeded: false cause: 7"));
}

TEST_F(FaultsTest, SmartCardServiceKilledEndsTheProgram) {
  struct Case {
    const char* name;
    bool mid_session;
  };
  for (const Case& c : {Case{"mid-session", true}, Case{"idle with a card", false}}) {
    SCOPED_TRACE(c.name);
    PcscdFixture pcscd;
    VirtualCard card(pcscd.CardPort());
    card.SetHandler(Answer);
    ASSERT_TRUE(card.Insert());
    ASSERT_TRUE(CardPoweredUp(card));
    GoAheads go;
    WsScript sam;
    sam.SendText(kDeviceInfo)
        .Recv()
        .WaitFile(go.Path("batch"))
        .SendText(ApduBatch(2, {kSelect}))
        .Recv()
        .SendText(wire::CloseFailure(9, "[]", true))
        .Close(1000);
    WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}));
    WsScript relay;
    relay.Recv().SendText(kConnected).RecvUntil("READY");
    if (c.mid_session)
      relay.SendText(EndpointRequest(5, sam_peer.Url())).RecvUntil(ResponseTo(5), 30);
    relay.RecvUntil("SERVICE_UNAVAILABLE", 60).WaitClose(30);
    WsPeer relay_peer(relay, TlsPeer());
    Program program(pcscd.SocketPath());
    program.Start(relay_peer.Url());

    if (c.mid_session) {
      ASSERT_GE(WaitForMessage(sam_peer, "device_type"), 0) << program.LogText();
      pcscd.Kill();
      go.Give("batch");
    } else {
      ASSERT_EQ(WaitForMessage(relay_peer, "READY"), 1) << program.LogText();
      pcscd.Kill();
    }
    ASSERT_EQ(program.Wait(), 0) << program.LogText();
    // The relay's script ends once it has seen the program close; only then has it recorded
    // everything the program sent, the answer written just before the end included.
    ASSERT_EQ(relay_peer.WaitExit(), 0) << relay_peer.Log();

    std::vector<std::string> page{kVersion, kReady};
    if (c.mid_session) {
      const auto server = Data(sam_peer.Messages());
      ASSERT_EQ(server.size(), 2u) << program.LogText();
      EXPECT_EQ(server[1], TransmitFailed(2, "cardconn: smart card service is unavailable"));
      page.push_back(wire::SessionVerdict(5, 9, "[]", true, "SERVICE_UNAVAILABLE"));
    }
    // The page is told before the channel ends, in the state old pages know.
    page.push_back(wire::ProgramState("READER_DISCONNECTED", "SERVICE_UNAVAILABLE"));
    EXPECT_EQ(Data(relay_peer.Messages()), page) << program.LogText();
    // The monitor's error ends the loop; the clean-up after it meets a service that is gone
    // (no wait is in progress, so there is nothing to cancel). The desktop notice follows.
    const auto lines = program.LogMessages();
    const long error =
        IndexOf(lines, "main: card monitor error: cardmonitor: smart card service is unavailable");
    ASSERT_GE(error, 0) << program.LogText();
    const std::vector<std::string> tail(lines.begin() + error + 1, lines.end());
    EXPECT_EQ(
        tail,
        (std::vector<std::string>{
            QuittingLine(program),
            "sdk: failed to release context: SCardReleaseContext: Service not available.; ignoring",
            "cardmonitor: failed to release context: SCardReleaseContext: Service not available.; "
            "ignoring",
            "Desktop notification not shown: session bus: No such file or directory",
        }))
        << program.LogText();
    if (c.mid_session) {
      // The session's card is let go before the page hears of the session.
      EXPECT_LT(
          IndexOf(
              lines,
              "cardconn: failed to disconnect from card: SCardDisconnect: Service not available."),
          IndexOf(lines,
                  "main: session with endpoint " + sam_peer.Url() + " succeeded: false cause: 9"));
      EXPECT_GE(
          IndexOf(
              lines,
              "cardconn: failed to disconnect from card: SCardDisconnect: Service not available."),
          0);
    }
  }
}

// A relay script that first waits for `first_go`, then sends `count` endpoint requests to
// a closed port (each answered at once, each logging a few lines), waits for `second_go`,
// sends one more, and ends the run.
WsScript BusyRelay(const GoAheads& go, const std::string& endpoint_base, int count) {
  WsScript relay;
  relay.Recv().WaitFile(go.Path("first"));
  for (int id = 1; id <= count; ++id) {
    relay.SendText(EndpointRequest(id, endpoint_base + "/r" + std::to_string(id)))
        .RecvUntil(ResponseTo(id), 30);
  }
  relay.WaitFile(go.Path("second"))
      .SendText(EndpointRequest(count + 1, endpoint_base + "/r" + std::to_string(count + 1)))
      .RecvUntil(ResponseTo(count + 1), 30)
      .SendText(kDisconnected)
      .WaitClose(30);
  return relay;
}

void ExpectEveryRequestAnswered(const WsPeer& relay_peer, int count) {
  const auto page = Data(relay_peer.Messages());
  ASSERT_EQ(page.size(), static_cast<std::size_t>(count + 1));
  for (int id = 1; id <= count; ++id)
    EXPECT_EQ(page[static_cast<std::size_t>(id)],
              wire::SessionFailure(id, 1011, "SAM_UNREACHABLE"));
}

constexpr int kBusyRequests = 12;  // ~7 KB of log lines

TEST_F(FaultsTest, ReadOnlyLogDirectoryLosesLinesUntilItIsWritableAgain) {
  constexpr std::size_t kMaxLog = 3 * 1048576;
  PcscdFixture pcscd;
  Program program(pcscd.SocketPath());
  program.UseOwnDataFileSystem(16 * 1048576);
  // A log close to its size limit, so that its rotation falls due while the directory is
  // read-only.
  fs::create_directories(program.DataDir());
  const std::string filler_line = "2001/01/01 00:00:00.000000 " + std::string(99, 'f') + "\n";
  std::string filler;
  while (filler.size() + filler_line.size() < kMaxLog - 4096) filler += filler_line;
  WriteFile(program.DataDir() / "log.txt", filler);

  GoAheads go;
  const std::string refused = "wss://localhost:" + std::to_string(FreeTcpPort());
  WsPeer relay_peer(BusyRelay(go, refused, kBusyRequests), TlsPeer());
  program.Start(relay_peer.Url());
  ASSERT_GE(WaitForMessage(relay_peer, "VERSION"), 0) << program.LogText();
  ASSERT_TRUE(program.SetDataDirReadOnly(true));
  go.Give("first");
  ASSERT_GE(WaitForMessage(relay_peer, ResponseTo(kBusyRequests)), 0) << program.LogText();

  // The rotation could not move the file: no backup, and the lines since are lost.
  const std::string while_read_only = program.LogText();
  EXPECT_TRUE(Backups(program.DataDir()).empty());
  EXPECT_LE(while_read_only.size(), kMaxLog);
  EXPECT_EQ(while_read_only.find(refused + "/r" + std::to_string(kBusyRequests)),
            std::string::npos);

  ASSERT_TRUE(program.SetDataDirReadOnly(false));
  go.Give("second");
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  ExpectEveryRequestAnswered(relay_peer, kBusyRequests + 1);

  // Once writable, the next line rotates the file and logging goes on in a new one.
  const auto backups = Backups(program.DataDir());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(backups[0]), while_read_only);
  const std::string last = refused + "/r" + std::to_string(kBusyRequests + 1);
  EXPECT_TRUE(program.Logged("main: starting sdk session; endpoint: " + last + " reader: "))
      << program.LogText();
  EXPECT_TRUE(program.Logged(QuittingLine(program))) << program.LogText();
  EXPECT_EQ(MalformedLogLine(program.LogText()), "");
}

// Writes into `path` until the file system refuses; the errno of that refusal.
int FillUp(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string block(4096, 'z');
  int err = 0;
  while (err == 0) {
    if (::write(fd, block.data(), block.size()) < 0) err = errno;
  }
  ::close(fd);
  return err;
}

TEST_F(FaultsTest, FullLogFileSystemLosesLinesAndLoggingResumesWhole) {
  PcscdFixture pcscd;
  Program program(pcscd.SocketPath());
  program.UseOwnDataFileSystem(256 * 1024);
  GoAheads go;
  const std::string refused = "wss://localhost:" + std::to_string(FreeTcpPort());
  WsPeer relay_peer(BusyRelay(go, refused, kBusyRequests), TlsPeer());
  program.Start(relay_peer.Url());
  ASSERT_GE(WaitForMessage(relay_peer, "VERSION"), 0) << program.LogText();
  const fs::path filler = program.DataDir() / "filler";
  ASSERT_EQ(FillUp(filler), ENOSPC);
  go.Give("first");
  ASSERT_GE(WaitForMessage(relay_peer, ResponseTo(kBusyRequests)), 0) << program.LogText();
  EXPECT_EQ(program.LogText().find(refused + "/r" + std::to_string(kBusyRequests)),
            std::string::npos);

  fs::remove(filler);
  go.Give("second");
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  ExpectEveryRequestAnswered(relay_peer, kBusyRequests + 1);

  // What was lost is lost whole: the lines after the gap are complete lines of their own.
  const std::string last = refused + "/r" + std::to_string(kBusyRequests + 1);
  EXPECT_TRUE(program.Logged("main: got endpoint request but remote state is ; continuing anyway"));
  EXPECT_TRUE(program.Logged("main: starting sdk session; endpoint: " + last + " reader: "))
      << program.LogText();
  EXPECT_TRUE(program.Logged(QuittingLine(program))) << program.LogText();
  EXPECT_EQ(MalformedLogLine(program.LogText()), "");
}

// The "unique_id" of a device-information answer.
std::string UniqueIdSent(const std::string& answer) {
  const boost::json::value v = boost::json::parse(answer);
  return std::string(v.at("arguments").at("unique_id").as_string());
}

// A text as the log writes it, for the only controls this test's identifiers hold: C0 as \xNN.
std::string AsLogged(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST_F(FaultsTest, DamagedStateFileStillGivesTheSessionAnIdentifier) {
  enum class Outcome { Regenerated, Kept, Empty };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    Outcome outcome;
    std::string kept_id;
  };
  auto content = [](std::string text) { return [text](const fs::path& p) { WriteFile(p, text); }; };
  const std::string kept_with_escapes = "a\"b\\c\x01";
  const std::vector<Case> cases = {
      {"truncated", content(R"({"UniqueID":"0123456789abcdef01)"), Outcome::Regenerated, ""},
      {"not JSON", content("UniqueID=0123456789abcdef0123456789abcdef\n"), Outcome::Regenerated,
       ""},
      {"identifier of the wrong type", content(R"({"UniqueID":1234567890})"), Outcome::Regenerated,
       ""},
      {"array at the top", content(R"(["0123456789abcdef0123456789abcdef"])"), Outcome::Regenerated,
       ""},
      {"binary", content(std::string("\x00\xff\xfe{\"UniqueID\x00\x80", 13)), Outcome::Regenerated,
       ""},
      {"deeply nested", content(std::string(4 * 1048576, '[')), Outcome::Regenerated, ""},
      {"junk after the object",
       content(R"({"UniqueID":"kept-id"})" + std::string(1048576 - 64, '#')), Outcome::Kept,
       "kept-id"},
      // More than the program reads of the file: undecodable, however good its start.
      {"over the size limit", content(R"({"UniqueID":"kept-id"})" + std::string(8 * 1048576, '#')),
       Outcome::Regenerated, ""},
      {"escapes in the identifier", content(R"({"UniqueID":"a\"b\\c\u0001"})"), Outcome::Kept,
       kept_with_escapes},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, Outcome::Empty, ""},
  };
  PcscdFixture pcscd;
  const int runs = static_cast<int>(cases.size());
  WsPeer sam_peer(WsScript().SendText(kDeviceInfo).Recv().SendText(kCloseSuccess).Close(1000),
                  TlsPeer({"kartoz1.1"}).Connections(runs));
  WsPeer relay_peer(PageAsking({sam_peer.Url()}), TlsPeer().Connections(runs));
  static const std::regex kGenerated("[0-9a-f]{32}");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Program program(pcscd.SocketPath());
    const fs::path state = program.DataDir() / "state.json";
    fs::create_directories(program.DataDir());
    c.damage(state);
    const std::string before = ReadFile(state);
    program.Start(relay_peer.Url());
    ASSERT_EQ(program.Wait(), 0) << program.LogText();

    const auto server = Data(sam_peer.Messages());
    ASSERT_EQ(server.size(), i + 1) << program.LogText();
    const std::string sent = UniqueIdSent(server[i]);
    const auto lines = program.LogMessages();
    bool support = false;
    for (const std::string& line : lines) {
      support =
          support || line.starts_with("Support: version = 1.4.0, id = " + AsLogged(sent) + ", ");
    }
    EXPECT_TRUE(support) << program.LogText();
    bool regenerating = false;
    for (const std::string& line : lines) {
      regenerating = regenerating || (line.starts_with("Failed to read state file: ") &&
                                      line.ends_with("; regenerating"));
    }
    switch (c.outcome) {
      case Outcome::Regenerated:
        EXPECT_TRUE(std::regex_match(sent, kGenerated)) << sent;
        EXPECT_TRUE(regenerating) << program.LogText();
        EXPECT_EQ(ReadFile(state), "{\"UniqueID\":\"" + sent + "\"}\n");
        break;
      case Outcome::Kept:
        EXPECT_EQ(sent, c.kept_id);
        EXPECT_FALSE(regenerating) << program.LogText();
        EXPECT_TRUE(ReadFile(state) == before) << "the state file was changed";
        break;
      case Outcome::Empty:
        EXPECT_EQ(sent, "");
        EXPECT_TRUE(program.Logged("Failed to open state file: open " + state.string() +
                                   ": Is a directory; using empty state"))
            << program.LogText();
        EXPECT_TRUE(fs::is_directory(state));
        break;
    }
  }
}

}  // namespace
}  // namespace kartozweb::testing
