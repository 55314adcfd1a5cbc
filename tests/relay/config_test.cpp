// The configuration file and the secrets file: what decodes, what is refused and why.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "relay/config.hpp"
#include "relay/secrets.hpp"
#include "tests/support/process.hpp"

namespace kartozweb::relay {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Decoding yields either a config or an error text, so the ASSERT both prints the reason and stops
// the test before the config is dereferenced. The same pattern guards the other decodes here.
TEST(ConfigTest, TheDocumentedExampleDecodes) {
  auto config = DecodeConfig(R"({
    "listen": {"address": "0.0.0.0", "port": 8443},
    "tls": {"certificate_file": "/etc/kartozweb-relay/fullchain.pem", "key_file": "/etc/kartozweb-relay/privkey.pem"},
    "token_secrets_file": "/etc/kartozweb-relay/secrets",
    "max_token_lifetime_seconds": 600,
    "allowed_origins": ["https://shop.example.org"],
    "sam_endpoints": {"prefixes": ["wss://sam.example.org/session/"], "hosts": ["SAM2.example.org"]},
    "pair_timeout_seconds": 30,
    "drain_timeout_seconds": 120,
    "limits": {"max_channels": 20000}
  })");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->listen_port, 8443);
  ASSERT_TRUE(config->tls);
  EXPECT_EQ(config->tls->key_file, "/etc/kartozweb-relay/privkey.pem");
  EXPECT_EQ(config->allowed_origins, std::vector<std::string>{"https://shop.example.org"});
  // The input spells this host SAM2.example.org. Decoding stores it in lower case, so later
  // comparisons can work on one spelling.
  EXPECT_EQ(config->sam_endpoints.hosts, std::vector<std::string>{"sam2.example.org"});
  EXPECT_EQ(config->max_channels, 20000u);
  EXPECT_EQ(config->drain_timeout_seconds, 120);
  // Zero is a valid drain time, whereas pair_timeout_seconds starts at 1 and refuses it in
  // RefusalsNameTheKey.
  auto no_drain =
      DecodeConfig(R"({"token_secrets_file":"/s","allowed_origins":[],"drain_timeout_seconds":0})");
  ASSERT_TRUE(no_drain) << no_drain.error();
  EXPECT_EQ(no_drain->drain_timeout_seconds, 0);
}

// The shortest text that decodes: only token_secrets_file and allowed_origins are required. The
// origin list may be empty, but the key itself must be there.
TEST(ConfigTest, DefaultsForWhatIsLeftOut) {
  auto config = DecodeConfig(R"({"token_secrets_file":"/s","allowed_origins":[]})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->listen_address, "0.0.0.0");
  EXPECT_EQ(config->listen_port, 8443);
  EXPECT_FALSE(config->tls);
  EXPECT_EQ(config->pair_timeout_seconds, 30);
  EXPECT_EQ(config->drain_timeout_seconds, 60);
  EXPECT_EQ(config->max_token_lifetime_seconds, 600);
  EXPECT_TRUE(config->sam_endpoints.prefixes.empty());
  EXPECT_EQ(config->per_source.max_unpaired, 64u);
  EXPECT_EQ(config->per_source.max_handshakes, 32u);
  EXPECT_EQ(config->per_source.max_new_per_second, 50u);
  EXPECT_TRUE(config->trusted_proxies.empty());
  // The flat keys under "limits" land in the per_source struct, so max_unpaired_per_source becomes
  // per_source.max_unpaired. The values 5, 6 and 7 differ from each other and from the defaults,
  // so a mix-up between fields or an ignored key would show.
  auto bounded = DecodeConfig(
      R"({"token_secrets_file":"/s","allowed_origins":[],"trusted_proxies":["::ffff:10.0.0.1","10.0.0.2"],
    "limits":{"max_unpaired_per_source":5,"max_handshakes_per_source":6,"max_connections_per_second_per_source":7}})");
  ASSERT_TRUE(bounded) << bounded.error();
  EXPECT_EQ(bounded->per_source.max_unpaired, 5u);
  EXPECT_EQ(bounded->per_source.max_handshakes, 6u);
  EXPECT_EQ(bounded->per_source.max_new_per_second, 7u);
  EXPECT_EQ(bounded->trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}))
      << "IPv4 mapped is IPv4";
  ASSERT_TRUE(config->metrics_listen) << "metrics on loopback, apart from the public listener";
  EXPECT_EQ(config->metrics_listen->address, "127.0.0.1");
  EXPECT_EQ(config->metrics_listen->port, 8444);
  // For tls, null means the same as leaving the key out, so it must not be refused as a wrong
  // type.
  EXPECT_TRUE(DecodeConfig(R"({"token_secrets_file":"/s","allowed_origins":[],"tls":null})"));
  // For metrics_listen, null and absence differ: absence gives the default listener, while null is
  // the way to switch it off.
  auto without =
      DecodeConfig(R"({"token_secrets_file":"/s","allowed_origins":[],"metrics_listen":null})");
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->metrics_listen);
  // A partial object keeps the defaults for the rest: only the address is given, so the port stays
  // 8444.
  auto moved = DecodeConfig(
      R"({"token_secrets_file":"/s","allowed_origins":[],"metrics_listen":{"address":"::1"}})");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->metrics_listen->address, "::1");
  EXPECT_EQ(moved->metrics_listen->port, 8444);
}

// systemd kills what is still running at TimeoutStopSec: the packaged unit must outlast the
// drain that SIGTERM starts with the packaged configuration (which keeps the default), plus
// the shutdown after it.
TEST(ConfigTest, TheServiceStopTimeoutOutlastsTheDefaultDrain) {
  const std::string unit =
      testing::ReadFile(testing::SourceDir() / "packaging/relay/kartozweb-relay.service");
  // The leading newline ties the key to the start of a line, so a commented-out "#TimeoutStopSec="
  // is not taken for the setting.
  const std::string key = "\nTimeoutStopSec=";
  const std::size_t at = unit.find(key);
  ASSERT_NE(at, std::string::npos) << unit;
  // std::stol stops at the first character that is not a digit, so the rest of the unit after the
  // number does no harm. The setting has to be in plain seconds: "2min" would be read as 2.
  const long stop_timeout = std::stol(unit.substr(at + key.size()));
  auto packaged = ReadConfigFile((testing::SourceDir() / "packaging/relay/config.json").string());
  ASSERT_TRUE(packaged) << packaged.error();
  // Keeps the packaged file in step with the default built into Config, so that changing either of
  // them alone fails here.
  EXPECT_EQ(packaged->drain_timeout_seconds, Config{}.drain_timeout_seconds);
  constexpr long kShutdownSeconds = 2;  // the close handshakes' period after the drain
  // With a drain of 60 seconds the unit must allow at least 60 + 2 + 10 = 72 seconds. Raising the
  // drain default therefore means raising the unit's timeout as well.
  EXPECT_GE(stop_timeout, packaged->drain_timeout_seconds + kShutdownSeconds + 10)
      << "room for the teardown too";
}

// An error reads "key: reason", with nested keys joined by dots, as in limits.max_channel. Only
// the start is compared, so the text after the quoted part, such as the upper bound of
// pair_timeout_seconds, is not pinned here.
TEST(ConfigTest, RefusalsNameTheKey) {
  // Holds both required keys without the braces. Each case adds one faulty member to it, so the
  // refusal can't come from a missing required key.
  const std::string base = R"("token_secrets_file":"/s","allowed_origins":["https://a.example"])";
  // Unknown keys are refused at both levels, so a typo such as pair_timeout can't quietly leave
  // the default of 30 in force. Numbers are not converted from "30" or rounded from 1.5, and -1
  // and 3601 sit just outside the drain's range of 0 to 3600. A repeated key is an error instead
  // of the last one winning, and "[]" is told apart from "{" because it parses but is not an
  // object.
  struct Case {
    std::string text, error_starts;
  } cases[] = {
      {"{" + base + R"(,"pair_timeout":5})", "pair_timeout: unknown key"},
      {"{" + base + R"(,"limits":{"max_channel":5}})", "limits.max_channel: unknown key"},
      {"{" + base + R"(,"pair_timeout_seconds":0})",
       "pair_timeout_seconds: must be an integer from 1"},
      {"{" + base + R"(,"pair_timeout_seconds":"30"})", "pair_timeout_seconds: must be an integer"},
      {"{" + base + R"(,"pair_timeout_seconds":1.5})", "pair_timeout_seconds: must be an integer"},
      {"{" + base + R"(,"drain_timeout_seconds":-1})",
       "drain_timeout_seconds: must be an integer from 0 to 3600"},
      {"{" + base + R"(,"drain_timeout_seconds":3601})",
       "drain_timeout_seconds: must be an integer from 0 to 3600"},
      {"{" + base + R"(,"listen":{"port":65536}})",
       "listen.port: must be an integer from 0 to 65535"},
      {"{" + base + R"(,"listen":{"address":"localhost"}})", "listen.address: not an IP address"},
      {"{" + base + R"(,"metrics_listen":{"address":"localhost"}})",
       "metrics_listen.address: not an IP address"},
      {"{" + base + R"(,"metrics_listen":{"port":-1}})",
       "metrics_listen.port: must be an integer from 0 to 65535"},
      {"{" + base + R"(,"metrics_listen":{"path":"/m"}})", "metrics_listen.path: unknown key"},
      {"{" + base + R"(,"metrics_listen":8444})", "metrics_listen: must be an object or null"},
      {"{" + base + R"(,"limits":{"max_unpaired_per_source":0}})",
       "limits.max_unpaired_per_source: must be an integer from 1"},
      {"{" + base + R"(,"trusted_proxies":["proxy.example"]})",
       "trusted_proxies: \"proxy.example\": not an IP address"},
      {"{" + base + R"(,"tls":{"certificate_file":"/c"}})", "tls.key_file: missing"},
      {"{" + base + R"(,"sam_endpoints":{"prefixes":["wss://sam.example.org"]}})",
       "sam_endpoints.prefixes: \"wss://sam.example.org\": the path must end in /"},
      {"{" + base + R"(,"sam_endpoints":{"hosts":["sam.example.org:443"]}})",
       "sam_endpoints.hosts:"},
      {"{" + base + R"(,"sam_endpoints":{"prefixes":"wss://a/"}})",
       "sam_endpoints.prefixes: must be an array"},
      {"{" + base + R"(,"pair_timeout_seconds":5,"pair_timeout_seconds":500})",
       "pair_timeout_seconds: given more than once"},
      {R"({"allowed_origins":[]})", "token_secrets_file: missing"},
      {R"({"token_secrets_file":"/s"})", "allowed_origins: missing"},
      {R"({"token_secrets_file":"/s","allowed_origins":["https://a.example/"]})",
       "allowed_origins: \"https://a.example/\""},
      {"[]", "not a JSON object"},
      {"{", "not JSON"},
  };
  for (const Case& c : cases) {
    auto config = DecodeConfig(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_TRUE(config.error().starts_with(c.error_starts))
        << c.text << "\n  gave: " << config.error();
  }
}

// Read as every file of the relay's is: a FIFO at the path (nobody writing) is refused at
// once instead of holding start-up.
TEST(ConfigTest, TheFileIsReadWithoutWaitingOnWhatSitsAtThePath) {
  TempDir dir;
  // A good regular file goes first, which shows that the refusals below come from what sits at the
  // path and not from the reading as such.
  const std::string good = (dir.path() / "config.json").string();
  WriteFile(good, R"({"token_secrets_file":"/s","allowed_origins":[]})");
  EXPECT_TRUE(ReadConfigFile(good));
  const std::string fifo = (dir.path() / "fifo.json").string();
  // Opening a FIFO for reading normally blocks until a writer opens it. If the reader lost its
  // guard, this test would hang instead of failing with a message.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = ReadConfigFile(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "cannot read " + fifo + ": not a regular file");
  // Only the path part of the message is checked; the reason after it is left open.
  auto missing = ReadConfigFile((dir.path() / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("cannot read " + (dir.path() / "none.json").string() + ": "))
      << missing.error();
  const std::string huge = (dir.path() / "huge.json").string();
  // Two MiB of blanks. The expected error is the reader's own "cannot read", so the size is
  // refused before the text is decoded.
  WriteFile(huge, std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(ReadConfigFile(huge).error(), "cannot read " + huge + ": too large");
}

TEST(SecretsTest, TheFileAndItsPermissions) {
  TempDir dir;
  // The secrets are 40 and 32 characters long, both within the minimum of 32 that
  // WhatTheTextMustHold checks.
  const std::string secret = std::string(40, 's');
  auto path = (dir.path() / "secrets").string();
  // Comment lines and blank lines are skipped, and blanks around an entry are stripped. The
  // expected result is therefore two secrets, in file order.
  WriteFile(path, "# current first\n" + secret + "\n\n  " + std::string(32, 'o') + "  \n");
  // The owner's bits are free and the group may read. Group write (0660) and any bit for others,
  // be it read (0644, 0604) or execute (0601), get the file refused.
  struct Case {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true},  {0640, true},  {0400, true}, {0644, false},
               {0604, false}, {0660, false}, {0601, false}};
  for (const Case& c : cases) {
    // chmod sets the mode exactly, whereas a mode given when a file is created would be cut down
    // by the umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto secrets = ReadSecretsFile(path);
    // Printed in octal, since 0644 would otherwise show up as 420.
    EXPECT_EQ(static_cast<bool>(secrets), c.accepted) << std::oct << c.mode;
    if (secrets) {
      EXPECT_EQ(*secrets, (std::vector<std::string>{secret, std::string(32, 'o')}));
    } else {
      EXPECT_EQ(secrets.error().find(secret), std::string::npos) << "no secret in the error";
    }
  }
  EXPECT_FALSE(ReadSecretsFile((dir.path() / "missing").string()));
  EXPECT_FALSE(ReadSecretsFile(dir.path().string())) << "a directory";
  // A FIFO would hold the relay at start-up or at a reload until some writer appeared.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = ReadSecretsFile(fifo);
  ASSERT_FALSE(from_fifo);
  // The FIFO's mode is 0600, which passes for a regular file, so the refusal rests on the kind of
  // file and not on its permissions.
  EXPECT_EQ(from_fifo.error(), "secrets file " + fifo + " is not a regular file");
}

TEST(SecretsTest, WhatTheTextMustHold) {
  const std::string s32(32, 'x');
  // The shortest secret accepted, on a last line that has no line end.
  EXPECT_TRUE(ParseSecrets(s32));
  // Windows line ends are accepted, and so is the same secret given twice.
  EXPECT_TRUE(ParseSecrets(s32 + "\r\n" + s32 + "\r\n"));
  EXPECT_FALSE(ParseSecrets(std::string(31, 'x')));
  // Two entries pass above but three are refused, even though each is long enough.
  EXPECT_FALSE(ParseSecrets(s32 + "\n" + s32 + "\n" + s32));
  // Text without a single secret is an error, not a successful empty list.
  EXPECT_FALSE(ParseSecrets("# only a comment\n\n"));
  EXPECT_FALSE(ParseSecrets(""));
}

}  // namespace
}  // namespace kartozweb::relay
