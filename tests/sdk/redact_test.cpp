// What the log may show of texts from the SAM server: a command carrying a PIN keeps its
// header whatever form it comes in, and the rest of the text stays readable.
#include "sdk/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "logging/capture.hpp"
#include "sdk/messages.hpp"
#include "textform/forms.hpp"

namespace kartozweb::sdk {
namespace {

// VERIFY with the PIN "123456" padded with FF, in every form a server might write it.
constexpr char kUrlPadded[] = "ACAAgQgxMjM0NTb__w==";
constexpr char kStdPadded[] = "ACAAgQgxMjM0NTb//w==";
constexpr char kUrlBare[] = "ACAAgQgxMjM0NTb__w";
constexpr char kStdBare[] = "ACAAgQgxMjM0NTb//w";
constexpr char kHexLower[] = "0020008108313233343536ffff";
constexpr char kHexUpper[] = "0020008108313233343536FFFF";
// Extended length: Lc is 00 00 08.
constexpr char kExtended[] = "ACAAgQAACDEyMzQ1Nv__";
// CHANGE REFERENCE DATA with a proprietary class byte: old and new PIN.
constexpr char kChange[] = "jCQAARAxMjM0NTb//zk4NzY1NP//";
// CHANGE REFERENCE DATA with two ISO 9564 format 2 PIN blocks (old 1234, new 5678) in the
// standard alphabet, its "/" written "\/" as JSON allows: a reader who undoes the escapes
// reads both PINs.
constexpr char kChangeEscaped[] = R"(ACQAgRAkEjT\/\/\/\/\/\/yRWeP\/\/\/\/\/\/)";
// VERIFY with the PIN "73914628", as hex.
constexpr char kVerifyHex[] = "00200081083733393134363238";

TEST(LoggableServerText, PinCommandsKeepOnlyTheirHeaderInEveryForm) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {std::string(R"({"error":{"code":7,"message":"VERIFY )") + kUrlPadded +
           R"( failed","data":null}})",
       R"({"error":{"code":7,"message":"VERIFY ACAAgQ<14 characters hidden> failed","data":null}})"},
      {std::string(R"({"id":3,"arguments":[")") + kStdPadded + R"(","ALAAAAI="]})",
       R"({"id":3,"arguments":["ACAAgQ<14 characters hidden>","ALAAAAI="]})"},
      {std::string("unpadded ") + kUrlBare + ", " + kStdBare + ".",
       "unpadded ACAAgQ<12 characters hidden>, ACAAgQ<12 characters hidden>."},
      {std::string("hex ") + kHexLower + " and " + kHexUpper,
       "hex 0020008108<16 characters hidden> and 0020008108<16 characters hidden>"},
      {std::string("[\"") + kExtended + "\"]", "[\"ACAAgQ<14 characters hidden>\"]"},
      {std::string("change ") + kChange, "change jCQAAR<22 characters hidden>"},
      // A decoder's echo stops after 40 characters, in the middle of the command.
      {"cannot read string \"ACAAgQgxMjM0NTb_",
       "cannot read string \"ACAAgQ<10 characters hidden>"},
      {"cannot read string 00200081083132333",
       "cannot read string 0020008108<7 characters hidden>"},
      // JSON escapes are undone before the runs are read: "\/" and "\u002f" are a "/".
      {std::string(R"({"id":4,"arguments":[")") + kChangeEscaped + R"("]})",
       R"({"id":4,"arguments":["ACQAgR<34 characters hidden>"]})"},
      {R"(["ACAAgQgxMjM0NTb\u002f\u002Fw=="])", R"(["ACAAgQ<24 characters hidden>"])"},
      {R"(["\u0041CAAgQgxMjM0NTb__w=="])", R"(["\u0041CAAgQ<14 characters hidden>"])"},
      // An escaped backslash ends the run; the next run is read on its own.
      {R"(["ACAAgQgx\\MjM0NTb__w=="])", R"(["ACAAgQ<2 characters hidden>\\MjM0NTb__w=="])"},
      // Hex as APDUs are usually printed: byte pairs (or longer even groups) separated by
      // blanks or colons, cut short or not.
      {"VERIFY 00 20 00 81 08 37 33 39 31 34 36 32 38 failed",
       "VERIFY 00 20 00 81 08<24 characters hidden> failed"},
      {"VERIFY 00:20:00:81:08:37:33:39:31:34:36:32:38.",
       "VERIFY 00:20:00:81:08<24 characters hidden>."},
      {"VERIFY 0020 0081 0837 3339 3134 3632 38", "VERIFY 0020 0081 08<20 characters hidden>"},
      {"cannot read \"00 20 00 81 08 37 33 3", "cannot read \"00 20 00 81 08<8 characters hidden>"},
      {std::string("batch [") + kVerifyHex + "]", "batch [0020008108<16 characters hidden>]"},
      // Nothing to hide: pairs that are no such command, a time, other commands.
      {"at 12:30:45, 00 b0 00 00 02 00 00 00", "at 12:30:45, 00 b0 00 00 02 00 00 00"},
      {R"(["ALAAAAI=","ACAAgQ==","AKQEAAI\/AA=="])", R"(["ALAAAAI=","ACAAgQ==","AKQEAAI\/AA=="])"},
      // Nothing to hide: other commands, VERIFY without data, words, numbers.
      {R"({"id":1,"action":1,"arguments":["ALAAAAI=","ACAAgQ==","AKQEAAI_AA=="]})",
       R"({"id":1,"action":1,"arguments":["ALAAAAI=","ACAAgQ==","AKQEAAI_AA=="]})"},
      {R"({"action":4,"cause":1011,"cause_args":["retry_enabled",12345678901234],"retry_enabled":false})",
       R"({"action":4,"cause":1011,"cause_args":["retry_enabled",12345678901234],"retry_enabled":false})"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggableServerText(c.text), c.logged) << c.text;
}

TEST(LoggableServerMessageHex, NeitherHexNorBase64OfThePinSurvives) {
  const std::string pin_hex = "313233343536";
  // A text message that carries the command as base64: the hex is that of the redacted text.
  const std::string text = std::string(R"({"id":9,"arguments":[")") + kStdPadded + "\"]}";
  const std::string logged = LoggableServerMessageHex(text, false);
  EXPECT_EQ(logged,
            textform::Hex(std::string(R"({"id":9,"arguments":["ACAAgQ<14 characters hidden>"]})")));
  EXPECT_EQ(logged.find(textform::Hex(std::string(kStdPadded).substr(6))), std::string::npos);
  // A binary message that is the command itself.
  const std::string binary(
      "\x00\x20\x00\x81\x08"
      "123456\xff\xff",
      13);
  EXPECT_EQ(LoggableServerMessageHex(binary, true), "0020008108<8 bytes hidden>");
  // Anything else is shown whole.
  EXPECT_EQ(LoggableServerMessageHex("bye", false), "627965");
  EXPECT_EQ(LoggableServerMessageHex(std::string("\x00\xb0\x00\x00\x02", 5), true), "00b0000002");
  for (const std::string& line : {logged, LoggableServerMessageHex(binary, true)}) {
    EXPECT_EQ(line.find(pin_hex), std::string::npos) << line;
  }
}

// The line that shows a batch element that did not decode, as the decoder writes it: the
// element is the server's text, whatever form the command is in.
TEST(TriedToDecodeLine, ShowsNoPinInAnyForm) {
  struct Case {
    std::string element;
    std::string line;
  };
  const Case cases[] = {
      {kVerifyHex, "sdk: tried to decode: 0020008108<16 characters hidden>"},
      {"00 20 00 81 08 37 33 39 31 34 36 32 38",
       "sdk: tried to decode: 00 20 00 81 08<24 characters hidden>"},
      {"ACAAgQg3Mzkx+DYyOA==", "sdk: tried to decode: ACAAgQ<14 characters hidden>"},
      {"ALAAAAI", "sdk: tried to decode: ALAAAAI"},
  };
  for (const Case& c : cases) {
    logging::Capture log;
    EXPECT_FALSE(decodeApduRequest("[\"" + c.element + "\"]"));
    EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Messages());
    for (const std::string& line : log.Messages()) {
      for (const char* secret : {"3733393134363238", "37 33 39", "Mzkx"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
      }
    }
  }
}

}  // namespace
}  // namespace kartozweb::sdk
