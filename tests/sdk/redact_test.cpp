// What the log may show of texts from the SAM server: a command carrying a PIN keeps its
// header whatever form it comes in, and the rest of the text stays readable.
#include "sdk/redact.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(LoggableServerText, PinCommandsKeepOnlyTheirHeaderInEveryForm) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {std::string(R"({"error":{"code":7,"message":"VERIFY )") + kUrlPadded + R"( failed","data":null}})",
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
      {"cannot read string \"ACAAgQgxMjM0NTb_", "cannot read string \"ACAAgQ<10 characters hidden>"},
      {"cannot read string 00200081083132333", "cannot read string 0020008108<7 characters hidden>"},
      // Nothing to hide: other commands, VERIFY without data, words, numbers.
      {R"({"id":1,"action":1,"arguments":["ALAAAAI=","ACAAgQ==","AKQEAAI_AA=="]})",
       R"({"id":1,"action":1,"arguments":["ALAAAAI=","ACAAgQ==","AKQEAAI_AA=="]})"},
      {R"({"action":4,"cause":1011,"cause_args":["retry_enabled",12345678901234],"retry_enabled":false})",
       R"({"action":4,"cause":1011,"cause_args":["retry_enabled",12345678901234],"retry_enabled":false})"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(loggableServerText(c.text), c.logged) << c.text;
}

TEST(LoggableServerMessageHex, NeitherHexNorBase64OfThePinSurvives) {
  const std::string pin_hex = "313233343536";
  // A text message that carries the command as base64: the hex is that of the redacted text.
  const std::string text = std::string(R"({"id":9,"arguments":[")") + kStdPadded + "\"]}";
  const std::string logged = loggableServerMessageHex(text, false);
  EXPECT_EQ(logged, textform::Hex(std::string(R"({"id":9,"arguments":["ACAAgQ<14 characters hidden>"]})")));
  EXPECT_EQ(logged.find(textform::Hex(std::string(kStdPadded).substr(6))), std::string::npos);
  // A binary message that is the command itself.
  const std::string binary("\x00\x20\x00\x81\x08" "123456\xff\xff", 13);
  EXPECT_EQ(loggableServerMessageHex(binary, true), "0020008108<8 bytes hidden>");
  // Anything else is shown whole.
  EXPECT_EQ(loggableServerMessageHex("bye", false), "627965");
  EXPECT_EQ(loggableServerMessageHex(std::string("\x00\xb0\x00\x00\x02", 5), true), "00b0000002");
  for (const std::string& line : {logged, loggableServerMessageHex(binary, true)}) {
    EXPECT_EQ(line.find(pin_hex), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kartozweb::sdk
