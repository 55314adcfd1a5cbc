// Shared by the session driver's tests: a SAM server played by ws_peer.py over TLS, the
// expected wire lines, and a comparable view of a Result.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "logging/capture.hpp"
#include "pcsc/api.hpp"
#include "sdk/client.hpp"
#include "tests/pcsc/card_state.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"
#include "tests/support/ws_peer.hpp"
#include "textform/forms.hpp"
#include "toolchain/compiler.hpp"

namespace kartozweb::sdk::testing {

using kartozweb::testing::WsPeer;
using kartozweb::testing::WsPeerOptions;
using kartozweb::testing::WsRecord;
using kartozweb::testing::WsScript;

inline constexpr char kVersion[] = "1.4.0";
inline constexpr char kUniqueID[] = "0123456789abcdef0123456789abcdef";

// Exactly the variables given, so the machine's own proxy settings never leak in.
inline websocket::Environment Env(std::map<std::string, std::string> vars = {}) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A TLS server that selects our subprotocol.
inline WsPeerOptions SamServer() {
  WsPeerOptions options;
  options.tls = true;
  options.subprotocols = {std::string(kSubprotocol)};
  return options;
}

inline std::string B64(const Bytes& bytes) { return textform::EncodeBase64Url(bytes); }

// The line the program writes for an error: with "id" only when given.
inline std::string ErrorLine(std::int64_t code, const std::string& message,
                             std::optional<std::int64_t> id = std::nullopt) {
  std::string out = "{";
  if (id) out += "\"id\":" + std::to_string(*id) + ",";
  return out + R"("error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"(","data":null}})" + "\n";
}

// The device record as this build reports it, for the reader given to DoSession.
inline std::string DeviceInfoLine(std::int64_t id, const std::string& reader_json) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"arguments":{"device_type":"desktop","os_name":"linux","os_version":"unknown",)"
         R"("sdk_name":"kartoz-sdk-cpp","sdk_version":"1.4.0","runtime_name":")" +
         std::string(toolchain::kCompilerName) + R"(","runtime_version":")" +
         std::string(toolchain::kCompilerVersion) + R"(","card_reader_name":)" + reader_json +
         R"(,"unique_id":")" + kUniqueID + "\"}}\n";
}

inline auto Fields(const Result& r) {
  return std::make_tuple(r.success, r.cause, r.cause_args, r.retry_enabled, r.result);
}

inline std::vector<std::string> Texts(const std::vector<WsRecord>& records) {
  std::vector<std::string> out;
  for (const WsRecord& r : records) out.push_back(r.data);
  return out;
}

// How the peer saw the connection end: "close 1009" for our close frame, "closed 1006"
// when the connection went away without one; empty if it saw neither.
inline std::string Ending(const WsPeer& peer) {
  for (const WsRecord& r : peer.Records()) {
    if (r.event == "close" || r.event == "closed") return r.event + " " + std::to_string(r.code);
  }
  return "";
}

// Trusts the test CA for the whole binary, before any connection thread exists.
// What a session told its observer, in order: "in use", "card", "service".
struct HeardOfTheCard final : SessionObserver {
  std::vector<std::string> heard;
  void CardInUse() override { heard.push_back("in use"); }
  void CardFailed(CardFault fault) override {
    heard.push_back(fault == CardFault::ServiceUnavailable ? "service" : "card");
  }
};

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kartozweb::testing::TlsFiles::Trusted(); }

  logging::Capture log_;
};

// A private smart-card service with one virtual card (not yet inserted) and a client on
// it. The service comes first: the process must not touch the smart-card library before.
class CardSessionTest : public SessionTest {
 protected:
  void SetUp() override { client_ = MakeClient(Env()); }

  static std::unique_ptr<Client> MakeClient(websocket::Environment env) {
    auto client =
        Client::NewClient(kVersion, kUniqueID, pcsc::RealApi(), Client::Options{std::move(env)});
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  void InsertCard() {
    ASSERT_TRUE(card_.Insert());
    ASSERT_TRUE(pcsc::testing::WaitForCard(pcscd_.ReaderName(), true)) << pcscd_.Log();
  }

  std::string ReaderJson() const { return "\"" + pcscd_.ReaderName() + "\""; }

  kartozweb::testing::PcscdFixture pcscd_;
  kartozweb::testing::VirtualCard card_{pcscd_.CardPort()};
  std::unique_ptr<Client> client_;
};

}  // namespace kartozweb::sdk::testing
