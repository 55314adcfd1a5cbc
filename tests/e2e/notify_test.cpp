// Desktop notifications from the built program, on a private session bus with a daemon
// that records every Notify call: one for each failure that ends the program, one for each
// SAM session that takes the card, none when turned off, and none without a bus or a
// daemon. Beside the notice, what the page learns of the same failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "tests/e2e/program.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

const std::string kConnected = wire::RelayState("CONNECTED");
const std::string kDoctor = "; run kartozweb-doctor for details";

// The relay plays a page that connects and then goes away once told to.
WsScript ConnectedPage() {
  WsScript relay;
  relay.Recv().SendText(kConnected).RecvUntil("STATE").WaitClose(30);
  return relay;
}

class NotifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TlsFiles::Get(); }
  SessionBus bus_;
};

// A failure, how to bring it about and the sentence the user reads.
struct FailureCase {
  std::string name;
  std::string config;  // empty: the one that allows the loopback relay
  bool with_pcscd;
  // Starts the program and brings the failure about; returns the peer the run needs.
  std::function<std::unique_ptr<WsPeer>(Program&, PcscdFixture*)> run;
  std::string sentence;
  int status;
  bool doctor = true;  // the sentence ends by sending the user to the diagnostics tool
};

std::vector<FailureCase> FailureCases() {
  return {
      {"refused launch", "", false,
       [](Program& p, PcscdFixture*) {
         p.Start("wss://evil.test/");
         return std::unique_ptr<WsPeer>();
       },
       "kartozweb refused the address it was started with", 1},
      {"unreadable config", "{\"AllowedHostDomains\": [\"localhost\"", false,
       [](Program& p, PcscdFixture*) {
         p.Start("wss://localhost:1/");
         return std::unique_ptr<WsPeer>();
       },
       "kartozweb could not read its configuration file and refused the address it was started "
       "with",
       1},
      {"no pcscd", "", false,
       [](Program& p, PcscdFixture*) {
         p.Start("wss://localhost:1/");
         return std::unique_ptr<WsPeer>();
       },
       "kartozweb could not reach the smart card service (pcscd)", 1},
      {"relay unreachable", "", true,
       [](Program& p, PcscdFixture*) {
         p.Start("wss://localhost:" + std::to_string(FreeTcpPort()) + "/");
         return std::unique_ptr<WsPeer>();
       },
       "kartozweb could not connect to the relay localhost", 1},
      {"pcscd gone", "", true,
       [](Program& p, PcscdFixture* pcscd) {
         auto relay = std::make_unique<WsPeer>(ConnectedPage(), TlsPeer());
         p.Start(relay->Url());
         EXPECT_GE(WaitForMessage(*relay, "NO_CARD"), 0) << p.LogText();
         pcscd->Kill();
         return relay;
       },
       "the smart card service (pcscd) stopped while kartozweb was running", 0},
      // The relay's answer to a helper whose page stopped waiting: the next step is the page's.
      {"page request expired", "", true,
       [](Program& p, PcscdFixture*) {
         auto relay = std::make_unique<WsPeer>(
             WsScript(), TlsPeer().RefuseStatus(410, "page request expired\n"));
         p.Start(relay->Url("/helper/1"));
         return relay;
       },
       "the page's request expired: reload the page", 1, false},
      {"channel finished", "", true,
       [](Program& p, PcscdFixture*) {
         auto relay = std::make_unique<WsPeer>(WsScript(),
                                               TlsPeer().RefuseStatus(409, "channel finished\n"));
         p.Start(relay->Url("/helper/1"));
         return relay;
       },
       "kartozweb could not connect to the relay localhost", 1},
  };
}

TEST_F(NotifyTest, EachFailureThePageCannotSeeGivesOneNotice) {
  for (const FailureCase& c : FailureCases()) {
    SCOPED_TRACE(c.name);
    NotificationDaemon daemon(bus_);
    std::unique_ptr<PcscdFixture> pcscd = c.with_pcscd ? std::make_unique<PcscdFixture>() : nullptr;
    Program program(pcscd ? pcscd->SocketPath() : "/nonexistent/pcscd.comm");
    if (!c.config.empty()) program.WriteConfig(c.config);
    program.UseSessionBus(bus_.Address());
    const std::unique_ptr<WsPeer> peer = c.run(program, pcscd.get());
    ASSERT_EQ(program.Wait(), c.status) << program.LogText();
    const std::vector<NotifyCall> calls = daemon.Calls();
    ASSERT_EQ(calls.size(), 1u) << program.LogText();
    EXPECT_EQ(calls[0].app_name, "kartozweb");
    EXPECT_EQ(calls[0].summary, "kartozweb stopped");
    EXPECT_EQ(calls[0].body, c.sentence + (c.doctor ? kDoctor : ""));
    EXPECT_EQ(program.LogText().find("Desktop notification not shown"), std::string::npos)
        << program.LogText();
  }
}

TEST_F(NotifyTest, FailureNoticesCanBeTurnedOff) {
  NotificationDaemon daemon(bus_);
  for (const std::string key : {"NotifyFailures", "notifyfailures"}) {
    SCOPED_TRACE(key);
    Program program("/nonexistent/pcscd.comm");
    program.WriteConfig(R"({"AllowedHostDomains":["localhost"],")" + key + R"(":false})");
    program.UseSessionBus(bus_.Address());
    program.Start("wss://localhost:1/");
    ASSERT_EQ(program.Wait(), 1);
    EXPECT_TRUE(program.LastLine().starts_with("Failed to create monitor: ")) << program.LogText();
  }
  EXPECT_EQ(daemon.Calls().size(), 0u);
}

// A socket that takes connections and never says a word, as a hung bus would.
class MuteSocket {
 public:
  explicit MuteSocket(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
  }
  ~MuteSocket() { ::close(fd_); }
  MuteSocket(const MuteSocket&) = delete;
  MuteSocket& operator=(const MuteSocket&) = delete;

 private:
  int fd_;
};

// Without a bus, without a daemon on it, with a daemon or a bus that never answers, or
// without a usable bus library: nothing is shown, one line says why, and the program still
// ends with its own last line.
TEST_F(NotifyTest, WithoutABusOrADaemonTheRunEndsAsBeforeWithOneLine) {
  enum class Bus { None, Private, Mute };
  struct Case {
    std::string name;
    Bus bus;
    bool daemon;
    bool silent;
    std::string line;
    bool broken_library = false;
  };
  TempDir dir;
  MuteSocket mute(dir.path() / "mute-bus");
  // Found before the system's by the loader's search: an empty file in its place stands for
  // a library that is missing or unusable, with a daemon ready that must get nothing.
  const std::filesystem::path broken = dir.path() / "lib" / "libsystemd.so.0";
  std::filesystem::create_directories(broken.parent_path());
  WriteFile(broken, "");
  const Case cases[] = {
      {"no bus", Bus::None, false, false,
       "Desktop notification not shown: session bus: No such file or directory"},
      {"bus never answers", Bus::Mute, false, false,
       "Desktop notification not shown: Notify: no answer within 1000 ms"},
      {"no daemon", Bus::Private, false, false,
       "Desktop notification not shown: Notify: org.freedesktop.DBus.Error.ServiceUnknown: The "
       "name "
       "org.freedesktop.Notifications was not provided by any .service files"},
      {"daemon never answers", Bus::Private, true, true,
       "Desktop notification not shown: Notify: no answer within 1000 ms"},
      {"no usable bus library", Bus::Private, true, false,
       "Desktop notification not shown: desktop notices unavailable: " + broken.string() +
           ": file too short",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NotificationDaemon> daemon =
        c.daemon ? std::make_unique<NotificationDaemon>(bus_, c.silent) : nullptr;
    Program program("/nonexistent/pcscd.comm");
    if (c.bus == Bus::Private) program.UseSessionBus(bus_.Address());
    if (c.bus == Bus::Mute)
      program.UseSessionBus("unix:path=" + (dir.path() / "mute-bus").string());
    if (c.broken_library)
      program.SetEnvironment("LD_LIBRARY_PATH=" + broken.parent_path().string());
    program.Start("wss://evil.test/");
    // A generous bound: the notice's own is one second.
    ASSERT_EQ(program.Wait(20s), 1) << program.LogText();
    const std::vector<std::string> log = program.LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], c.line);
    EXPECT_EQ(log.back(), "URI host not allowed: wss://evil.test/");
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("Desktop"); }),
              1);
    if (c.broken_library) {
      EXPECT_EQ(daemon->Calls().size(), 0u);
    }
  }
}

// Each SAM session that uses the card is announced once, naming the reader, the SAM
// server's host and the relay's; with NotifySessions off, none is.
TEST_F(NotifyTest, EachSessionStartGivesOneNoticeUnlessTurnedOff) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  ASSERT_TRUE(card.Insert());
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    NotificationDaemon daemon(bus_);
    WsScript sam;
    sam.SendText(wire::CloseFailure(5)).Close(1000);
    WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}).Connections(2));
    // The SAM server by address, the relay by name: the notice must not mix them up.
    const std::string endpoint =
        "wss://127.0.0.1:" + sam_peer.Url().substr(sam_peer.Url().rfind(':') + 1);
    WsPeer relay_peer(PageAsking({endpoint, endpoint}, true), TlsPeer());
    Program program(pcscd.SocketPath());
    program.WriteConfig(
        std::string(R"({"AllowedHostDomains":["localhost","127.0.0.1"],"NotifySessions":)") +
        (on ? "true" : "false") + "}");
    program.UseSessionBus(bus_.Address());
    program.Start(relay_peer.Url());
    ASSERT_EQ(program.Wait(), 0) << program.LogText();
    ASSERT_TRUE(
        program.Logged("main: session with endpoint " + endpoint + " succeeded: false cause: 5"))
        << program.LogText();

    const std::vector<NotifyCall> calls = daemon.Calls();
    ASSERT_EQ(calls.size(), on ? 2u : 0u) << program.LogText();
    for (const NotifyCall& call : calls) {
      EXPECT_EQ(call.summary, "Smart card in use");
      EXPECT_EQ(call.body, "kartozweb: the card in " + pcscd.ReaderName() +
                               " is being used by 127.0.0.1, requested through localhost");
    }
  }
}

// The page's request expired: the log's fatal line says so in the words of the notice,
// not that the relay could not be reached.
TEST_F(NotifyTest, ALateHelperLogsThatThePageRequestExpired) {
  PcscdFixture pcscd;
  WsPeer relay(WsScript(), TlsPeer().RefuseStatus(410, "page request expired\n"));
  Program program(pcscd.SocketPath());
  program.Start(relay.Url("/helper/1"));
  ASSERT_EQ(program.Wait(), 1) << program.LogText();
  EXPECT_EQ(program.LastLine(),
            "Failed to create proxy client: the page's request expired: reload the page");
}

// Without the card service at start-up, the page is reached all the same: it hears the
// version, then that there is no reader because the service is missing, then a normal
// close; the run then ends as it did before the page was told, with one notice.
TEST_F(NotifyTest, ServiceMissingAtStartUpIsToldToThePageThenTheRunEndsAsBefore) {
  NotificationDaemon daemon(bus_);
  WsScript page;
  page.Recv().Recv().WaitClose(30);
  WsPeer relay(page, TlsPeer());
  Program program("/nonexistent/pcscd.comm");
  program.UseSessionBus(bus_.Address());
  program.Start(relay.Url("/helper/1"));
  ASSERT_EQ(program.Wait(), 1) << program.LogText();
  ASSERT_EQ(relay.WaitExit(), 0) << relay.Log();

  std::vector<std::string> events;
  for (const WsRecord& r : relay.Records()) {
    if (r.event == "message") events.push_back(r.data);
    if (r.event == "close" || r.event == "closed")
      events.push_back(r.event + " " + std::to_string(r.code));
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{
                wire::Version(), wire::ProgramState("READER_DISCONNECTED", "SERVICE_UNAVAILABLE"),
                "close 1000"}))
      << program.LogText();
  EXPECT_EQ(program.LastLine(),
            "Failed to create monitor: SCardEstablishContext: Service not available.")
      << program.LogText();
  EXPECT_EQ(program.LogText().find("proxy: failed to close"), std::string::npos)
      << program.LogText();
  const std::vector<NotifyCall> calls = daemon.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "kartozweb could not reach the smart card service (pcscd)" + kDoctor);
}

// The service stopped as a service manager stops it, while the page is open: the page is
// told before the channel ends, and the run ends as before.
TEST_F(NotifyTest, ServiceStoppedWhileThePageIsOpenIsToldBeforeTheEnd) {
  NotificationDaemon daemon(bus_);
  PcscdFixture pcscd;
  WsScript page;
  page.Recv()
      .SendText(kConnected)
      .RecvUntil("NO_CARD")
      .RecvUntil("SERVICE_UNAVAILABLE", 30)
      .WaitClose(30);
  WsPeer relay(page, TlsPeer());
  Program program(pcscd.SocketPath());
  program.UseSessionBus(bus_.Address());
  program.Start(relay.Url());
  ASSERT_GE(WaitForMessage(relay, "NO_CARD"), 0) << program.LogText();
  pcscd.Stop();
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  ASSERT_EQ(relay.WaitExit(), 0) << relay.Log();

  std::vector<std::string> events;
  for (const WsRecord& r : relay.Records()) {
    if (r.event == "message") events.push_back(r.data);
    if (r.event == "close" || r.event == "closed") events.push_back(r.event);
  }
  ASSERT_EQ(events.size(), 4u) << program.LogText();
  EXPECT_EQ(events[2], wire::ProgramState("READER_DISCONNECTED", "SERVICE_UNAVAILABLE"))
      << program.LogText();
  EXPECT_TRUE(events[3] == "close" || events[3] == "closed") << events[3];
  EXPECT_TRUE(
      program.Logged("main: card monitor error: cardmonitor: smart card service is unavailable"))
      << program.LogText();
  const std::vector<NotifyCall> calls = daemon.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body,
            "the smart card service (pcscd) stopped while kartozweb was running" + kDoctor);
}

// A session whose endpoint the allow-list refuses, or whose server is down, never takes the
// card: the page learns which part failed and the user hears nothing of a card in use; the
// session that reaches its server and takes the card is announced.
TEST_F(NotifyTest, OnlyASessionThatTakesTheCardIsAnnounced) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  ASSERT_TRUE(card.Insert());
  NotificationDaemon daemon(bus_);
  WsPeer sam(WsScript().SendText(wire::CloseFailure(5)).Close(1000), TlsPeer({"kartoz1.1"}));
  const std::string refused = "wss://evil.test/sam";
  const std::string down = "wss://localhost:" + std::to_string(FreeTcpPort()) + "/sam";
  WsPeer relay(PageAsking({refused, down, sam.Url()}, true), TlsPeer());
  Program program(pcscd.SocketPath());
  program.UseSessionBus(bus_.Address());
  program.Start(relay.Url());
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  ASSERT_EQ(relay.WaitExit(), 0) << relay.Log();

  std::vector<std::string> answers;
  for (const WsRecord& r : relay.Messages()) {
    if (r.data.find("\"result\"") != std::string::npos) answers.push_back(r.data);
  }
  EXPECT_EQ(answers,
            (std::vector<std::string>{wire::SessionFailure(1, 1011, "ENDPOINT_NOT_ALLOWED"),
                                      wire::SessionFailure(2, 1011, "SAM_UNREACHABLE"),
                                      wire::SessionVerdict(3, 5, "[]", false)}))
      << program.LogText();
  const std::vector<NotifyCall> calls = daemon.Calls();
  ASSERT_EQ(calls.size(), 1u) << program.LogText();
  EXPECT_EQ(calls[0].summary, "Smart card in use");
  EXPECT_EQ(calls[0].body, "kartozweb: the card in " + pcscd.ReaderName() +
                               " is being used by localhost, requested through localhost");
}

}  // namespace
}  // namespace kartozweb::testing
