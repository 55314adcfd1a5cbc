// The program against peers that try to misuse it: a page that names a SAM server the
// launch could not have used, a SAM server whose texts carry PINs, a page whose texts carry
// terminal escape sequences. What each peer saw and what the log file holds are checked.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/program.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"

namespace kartozweb::testing {
namespace {

using namespace std::chrono_literals;

std::string Refused(int id) { return wire::SessionFailure(id, 1011, "ENDPOINT_NOT_ALLOWED"); }

bool SawConnection(const WsPeer& peer) {
  auto records = peer.Records();
  return std::any_of(records.begin(), records.end(),
                     [](const WsRecord& r) { return r.event == "connected"; });
}

class HardeningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TlsFiles::Get(); }
};

// Real SAM servers that would serve a session at once, named by the page with a host or a
// scheme the configuration does not allow: neither sees a connection, and the page gets
// cause 1011 for each.
TEST_F(HardeningTest, EndpointsOutsideTheAllowListsReachNoServer) {
  PcscdFixture pcscd;
  WsScript serve;
  serve.SendText(wire::CloseSuccess()).WaitClose();
  WsPeer tls_sam(serve, TlsPeer({"kartoz1.1"}));  // certificate for localhost and 127.0.0.1
  WsPeer plain_sam(serve, WsPeerOptions().Subprotocols({"kartoz1.1"}));
  const std::string by_address = "wss://127.0.0.1:" + std::to_string(tls_sam.port()) + "/sam";
  const std::string in_clear = "ws://localhost:" + std::to_string(plain_sam.port()) + "/sam";
  const std::string with_user =
      "wss://pin:1234@localhost:" + std::to_string(tls_sam.port()) + "/sam";

  WsPeer relay_peer(PageAsking({by_address, in_clear, with_user}), TlsPeer());
  Program program(pcscd.SocketPath());
  program.WriteConfig(R"({"AllowedSchemes":["wss"],"AllowedHostDomains":["localhost"]})");
  program.Start(relay_peer.Url());
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  ASSERT_EQ(relay_peer.WaitExit(), 0) << relay_peer.Log();

  auto page = relay_peer.Messages();
  ASSERT_EQ(page.size(), 4u) << program.LogText();
  EXPECT_EQ(page[1].data, Refused(1));
  EXPECT_EQ(page[2].data, Refused(2));
  EXPECT_EQ(page[3].data, Refused(3));
  EXPECT_FALSE(SawConnection(tls_sam)) << tls_sam.Log();
  EXPECT_FALSE(SawConnection(plain_sam)) << plain_sam.Log();
  EXPECT_TRUE(program.Logged("main: endpoint host not allowed: " + by_address))
      << program.LogText();
  EXPECT_TRUE(program.Logged("main: endpoint scheme not allowed: " + in_clear + ": ws"))
      << program.LogText();
  EXPECT_TRUE(program.Logged("main: endpoint has user information: " + with_user))
      << program.LogText();
  EXPECT_EQ(program.LogText().find("main: starting sdk session"), std::string::npos)
      << program.LogText();
}

// A SAM server that names a VERIFY in its error report, sends it in a message that does not
// decode, and as the reason of its close frame: the log file keeps every line, never the PIN.
TEST_F(HardeningTest, PinsInServerTextsStayOutOfTheLogFile) {
  PcscdFixture pcscd;
  // VERIFY with the PIN "123456" padded with FF.
  const std::string url = "ACAAgQgxMjM0NTb__w==", std = "ACAAgQgxMjM0NTb//w==",
                    hex = "0020008108313233343536ffff";
  WsScript sam;
  sam.SendText(wire::ErrorReport(7, "VERIFY " + url + " " + hex + " failed"))
      .SendText(R"({"id":")" + std + R"(","action":1})")
      .Recv()
      .Close(4000, "PIN " + hex + " refused");
  WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}));
  WsPeer relay_peer(PageAsking({sam_peer.Url()}), TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url());
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  ASSERT_EQ(sam_peer.WaitExit(), 0) << sam_peer.Log();

  const std::string log = program.LogText();
  EXPECT_NE(log.find("sdk: error message: {\"error\":{\"code\":7,\"message\":\"VERIFY ACAAgQ<14 "
                     "characters hidden> "
                     "0020008108<16 characters hidden> failed\",\"data\":null}}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("sdk: failed to decode request: field \"id\": cannot read string \"ACAAgQ<14 "
                     "characters hidden>\" "
                     "as a 64-bit integer"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("sdk: failed to read message: closed by the peer with status 4000: PIN "
                     "0020008108<16 characters "
                     "hidden> refused"),
            std::string::npos)
      << log;
  for (const std::string& secret : {url.substr(6), std.substr(6), hex.substr(10),
                                    std::string("313233343536"), std::string("123456")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

// The forms a reader of the log would still decode: a CHANGE REFERENCE DATA in the standard
// alphabet with its "/" written "\/" (old PIN 1234, new PIN 5678, ISO 9564 format 2 blocks),
// a VERIFY as blank-separated byte pairs, and a VERIFY in hex as a batch element. Each
// reaches the log file on its own line, redacted.
TEST_F(HardeningTest, PinsInEveryFormAReaderDecodesStayOutOfTheLogFile) {
  PcscdFixture pcscd;
  VirtualCard card(pcscd.CardPort());
  ASSERT_TRUE(card.Insert());
  const std::string escaped = R"(ACQAgRAkEjT\/\/\/\/\/\/yRWeP\/\/\/\/\/\/)";
  const std::string pairs = "00 20 00 81 08 37 33 39 31 34 36 32 38";
  const std::string hex = "00200081083733393134363238";
  WsScript sam;
  sam.SendText(R"({"id":4,"arguments":[")" + escaped + R"("]})")
      .Recv()
      .SendText(wire::ErrorReport(7, "VERIFY " + pairs + " failed"))
      .SendText(R"({"id":5,"action":1,"arguments":[")" + hex + R"("]})")
      .WaitClose();
  WsPeer sam_peer(sam, TlsPeer({"kartoz1.1"}));
  // The page reports CONNECTED first, so that the session has the card's reader.
  WsPeer relay_peer(PageAsking({sam_peer.Url()}, true), TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url());
  ASSERT_EQ(program.Wait(), 0) << program.LogText();
  ASSERT_EQ(sam_peer.WaitExit(), 0) << sam_peer.Log();

  for (
      const std::string& line :
      {std::string(
           R"(sdk: response message: {"id":4,"arguments":["ACQAgR<34 characters hidden>"]})"),
       std::string(
           R"(sdk: error message: {"error":{"code":7,"message":"VERIFY 00 20 00 81 08<24 characters )"
           R"(hidden> failed","data":null}})"),
       std::string("sdk: tried to decode: 0020008108<16 characters hidden>")}) {
    EXPECT_TRUE(program.Logged(line)) << line << " not in\n" << program.LogText();
  }
  const std::string log = program.LogText();
  for (const std::string& secret : {std::string("yRWeP"), std::string("37 33 39"),
                                    std::string("3733393134363238"), std::string("73914628")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

// A launch URI with characters that reorder text in a viewer: the log shows them as escapes,
// so the refused host reads as itself everywhere.
TEST_F(HardeningTest, FormatCharactersInTheLaunchUriAreWrittenEscaped) {
  Program program("/nonexistent/pcscd.comm");
  // RIGHT-TO-LEFT OVERRIDE ... POP DIRECTIONAL FORMATTING: shown reversed, the host would read
  // "kartoz.example".
  program.Start(
      "wss://\xe2\x80\xae"
      "elpmaxe.zotrak\xe2\x80\xac"
      ".evil.test/");
  ASSERT_EQ(program.Wait(), 1) << program.LogText();
  const std::string log = program.LogText();
  EXPECT_NE(log.find(R"(\u202eelpmaxe.zotrak\u202c.evil.test/)"), std::string::npos) << log;
  for (const std::string& raw : {std::string("\xe2\x80\xae"), std::string("\xe2\x80\xac")}) {
    EXPECT_EQ(log.find(raw), std::string::npos) << log;
  }
}

// Escape sequences in a page message reach the log file as text, not as bytes a terminal
// would obey.
TEST_F(HardeningTest, EscapeSequencesFromThePageAreWrittenEscaped) {
  PcscdFixture pcscd;
  WsScript relay;
  relay.Recv()
      .SendText(
          R"({"method":"VERSION","params":{"version":"\u001b[2J\u001b]0;owned\u0007\u009b31m\tx\u007f"}})")
      .SendText(wire::RelayState("DISCONNECTED"))
      .WaitClose();
  WsPeer relay_peer(relay, TlsPeer());
  Program program(pcscd.SocketPath());
  program.Start(relay_peer.Url());
  ASSERT_EQ(program.Wait(), 0) << program.LogText();

  EXPECT_TRUE(program.Logged(
      R"(main: remote party version notification: \x1b[2J\x1b]0;owned\x07\u009b31m\tx\x7f)"))
      << program.LogText();
  const std::string log = program.LogText();
  for (const std::string& control :
       {std::string("\x1b"), std::string("\x07"), std::string("\xc2\x9b"), std::string("\t"),
        std::string("\x7f")}) {
    EXPECT_EQ(log.find(control), std::string::npos) << ::testing::PrintToString(control);
  }
}

}  // namespace
}  // namespace kartozweb::testing
