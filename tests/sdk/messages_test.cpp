#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "sdk/messages.hpp"

namespace kartozweb::sdk {
namespace {

TEST(DecodeRawMessage, KindsAndTypeRules) {
  struct Case {
    std::string_view text;
    bool ok;
    MessageKind kind;
  };
  const Case cases[] = {
      {"{}", true, MessageKind::Unrecognised},
      {"null", true, MessageKind::Unrecognised},
      {R"({"id":1,"action":1,"arguments":[]})", true, MessageKind::Request},
      {R"({"action":3,"cause":0})", true, MessageKind::Notification},
      {R"({"action":0})", true, MessageKind::Notification},
      {R"({"id":null,"action":4})", true, MessageKind::Notification},
      {R"({"id":2,"error":{"code":1,"message":"x"}})", true, MessageKind::Response},
      {R"({"id":2})", true, MessageKind::Response},
      {R"({"error":{"code":5,"message":"m","data":{"a":[1]}}})", true, MessageKind::ErrorReport},
      {R"({"ID":1,"Action":5} {"second":true})", true, MessageKind::Request},
      {R"({"unknown":1})", true, MessageKind::Unrecognised},
      {"[]", false, {}},
      {R"("text")", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {R"({"id":1.5})", false, {}},
      {R"({"id":"1"})", false, {}},
      {R"({"id":9223372036854775808})", false, {}},
      {R"({"action":1e0})", false, {}},
      {R"({"cause":"5"})", false, {}},
      {R"({"retry_enabled":1})", false, {}},
      {R"({"cause_args":{}})", false, {}},
      {R"({"error":"boom"})", false, {}},
      // Every copy of a duplicated key must hold its type, not only the last one.
      {R"({"id":"7","id":1,"action":5})", false, {}},
      {R"({"id":1,"ACTION":true,"action":5})", false, {}},
      {R"({"id":null,"id":1,"action":5,"Action":5})", true, MessageKind::Request},
      {R"({"error":{"message":5}})", false, {}},
      {R"({"error":{"code":1.5}})", false, {}},
  };
  for (const Case& c : cases) {
    auto m = DecodeRawMessage(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(KindOf(*m), c.kind) << c.text;
    }
  }
}

TEST(DecodeRawMessage, KeepsServerValuesAsExactText) {
  auto m = DecodeRawMessage(
      R"({"action":3,"cause":0,"cause_args":[12345678901234567890123, 1.10, "a"],"retry_enabled":false,)"
      R"("result":{"n":1.000000000000000000001,"list":[ {"x":null} ]}})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->cause_args);
  EXPECT_EQ(*m->cause_args,
            (std::vector<std::string>{"12345678901234567890123", "1.10", R"("a")"}));
  EXPECT_EQ(*m->result, R"({"n":1.000000000000000000001,"list":[ {"x":null} ]})");
  EXPECT_EQ(m->retry_enabled, false);
  auto nulls =
      DecodeRawMessage(R"({"action":4,"cause_args":null,"result":null,"retry_enabled":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->cause_args);
  EXPECT_FALSE(nulls->result);
  EXPECT_FALSE(nulls->retry_enabled);
}

TEST(EncodeRawMessage, CompactInFieldOrderWithLineFeed) {
  RawMessage error;
  error.error = RawError{kErrorCodeUnexpectedMessage, "Unknown request action 3", "null"};
  EXPECT_EQ(EncodeRawMessage(error),
            "{\"error\":{\"code\":3,\"message\":\"Unknown request action 3\",\"data\":null}}\n");

  EXPECT_EQ(encodeApduResponse(42, ApduResponse{{Bytes{0x90, 0x00}, Bytes{0x6A, 0x82}}}),
            "{\"id\":42,\"arguments\":[\"kAA=\",\"aoI=\"]}\n");

  RawMessage no_card;
  no_card.id = -7;
  no_card.error = RawError{kErrorCodeNoCard, "Cannot connect to card <&>", "null"};
  EXPECT_EQ(EncodeRawMessage(no_card),
            "{\"id\":-7,\"error\":{\"code\":102,\"message\":\"Cannot connect to card "
            "\\u003c\\u0026\\u003e\",\"data\":null}}\n");
  EXPECT_EQ(encodeApduResponse(7, ApduResponse{}), "{\"id\":7,\"arguments\":[]}\n");
}

TEST(DecodeApduRequest, StrictPaddedBase64UrlStrings) {
  auto ok = decodeApduRequest(std::string(R"(["AKQEAA==", "", "-_8="])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->apdus, (std::vector<Bytes>{{0x00, 0xA4, 0x04, 0x00}, {}, {0xFB, 0xFF}}));
  EXPECT_TRUE(decodeApduRequest(std::string("[]"))->apdus.empty());

  struct Case {
    std::optional<std::string> arguments;
    std::string_view first_line;
  };
  const Case cases[] = {
      {std::nullopt, "sdk: APDU request arguments is not an array"},
      {std::string("null"), "sdk: APDU request arguments is not an array"},
      {std::string(R"({"a":1})"), "sdk: APDU request arguments is not an array"},
      {std::string(R"("AKQEAA==")"), "sdk: APDU request arguments is not an array"},
      {std::string(R"(["AKQEAA==", 5])"), "sdk: APDU request argument is not a string"},
      {std::string(R"(["AKQEAA==", null])"), "sdk: APDU request argument is not a string"},
      {std::string(R"(["+/8="])"),
       "sdk: failed to decode base64 APDU: illegal base64 data at input byte 0"},
      {std::string(R"(["AKQEAA"])"),
       "sdk: failed to decode base64 APDU: illegal base64 data at input byte 6"},
  };
  for (const Case& c : cases) {
    logging::Capture log;
    auto request = decodeApduRequest(c.arguments);
    ASSERT_FALSE(request) << c.arguments.value_or("<unset>");
    EXPECT_EQ(request.error(), Error::InvalidMessage);
    ASSERT_FALSE(log.Messages().empty());
    EXPECT_EQ(log.Messages()[0], c.first_line);
  }
  logging::Capture log;
  (void)decodeApduRequest(std::string(R"(["AK+E"])"));
  EXPECT_TRUE(log.Contains("sdk: tried to decode: AK+E"));
}

TEST(DeviceInfo, NineKeysInOrder) {
  std::string json = EncodeDeviceInfo(MakeDeviceInfo("1.4.0", "Reader 00 00", "ab12"));
  EXPECT_TRUE(json.starts_with(
      R"({"device_type":"desktop","os_name":"linux","os_version":"unknown","sdk_name":"kartoz-sdk-cpp","sdk_version":"1.4.0","runtime_name":")"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(","card_reader_name":"Reader 00 00","unique_id":"ab12"})")) << json;
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_NE(
      json.find(R"("runtime_name":"gcc","runtime_version":")" + std::to_string(__GNUC__) + "."),
      std::string::npos);
#endif
}

}  // namespace
}  // namespace kartozweb::sdk
