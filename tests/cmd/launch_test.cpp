#include "cmd/kartozweb/launch.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kartozweb::app {
namespace {

struct Case {
  std::string name;
  std::vector<std::string> argv;
  std::string address;  // when accepted
  std::string refusal;  // the fatal line, or its beginning when `refusal_is_prefix`
  bool refusal_is_prefix = false;
  std::optional<std::vector<std::string>> schemes;  // replaces AllowedSchemes
};

Case Accept(std::string name, std::string uri, std::string address) {
  return {std::move(name), {"kartozweb", std::move(uri)}, std::move(address), "", false, {}};
}
Case Refuse(std::string name, std::string uri, std::string line) {
  return {std::move(name), {"kartozweb", std::move(uri)}, "", std::move(line), false, {}};
}
// Parser messages are the parser's own; only the part before them is ours.
Case Unparsable(std::string name, std::string uri, const std::string& address) {
  return {std::move(name),
          {"kartozweb", std::move(uri)},
          "",
          "Failed to parse URI: " + address + ": ",
          true,
          {}};
}

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  Config cfg = DefaultConfig();
  if (c.schemes) cfg.allowed_schemes = *c.schemes;
  auto result = CheckLaunch(c.argv, cfg);
  if (c.refusal.empty()) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.address);
    return;
  }
  ASSERT_FALSE(result) << *result;
  if (c.refusal_is_prefix) {
    EXPECT_TRUE(result.error().starts_with(c.refusal)) << result.error();
    EXPECT_GT(result.error().size(), c.refusal.size()) << "no parser message";
  } else {
    EXPECT_EQ(result.error(), c.refusal);
  }
}

TEST(LaunchTest, ChecksTheLaunchUri) {
  const std::string mb(1 << 20, 'a');
  std::vector<Case> cases = {
      {"no argument", {"kartozweb"}, "", "Expected argument", false, {}},
      Refuse("empty", "", "Bad URI scheme: "),
      Refuse("prefix alone", "kartoz:", "URI scheme not allowed: : "),
      Refuse("prefix twice", "kartoz:kartoz:wss://kartoz.example/",
             "URI scheme not allowed: kartoz:wss://kartoz.example/: kartoz"),
      Refuse("capitalised prefix", "Kartoz:wss://kartoz.example/",
             "Bad URI scheme: Kartoz:wss://kartoz.example/"),
      Refuse("other scheme", "kartoz:ws://kartoz.example/",
             "URI scheme not allowed: ws://kartoz.example/: ws"),
      Accept("scheme in capitals, kept as written", "kartoz:WSS://kartoz.example/Relay?x=Y",
             "WSS://kartoz.example/Relay?x=Y"),
      Accept("explicit port", "kartoz:wss://relay.kartoz.example:8443/s/1",
             "wss://relay.kartoz.example:8443/s/1"),
      Accept("host below the domain", "kartoz:wss://a.b.kartoz.example/",
             "wss://a.b.kartoz.example/"),
      Refuse("two slashes left alone", "kartoz://wss:/kartoz.example/p",
             "URI scheme not allowed: //wss:/kartoz.example/p: "),
      Accept("three slashes undone", "kartoz:///wss:/kartoz.example/p?q=1",
             "wss://kartoz.example/p?q=1"),
      Accept("three slashes before a whole address", "kartoz:///wss://kartoz.example/p",
             "wss://kartoz.example/p"),
      Accept("three slashes, only the first :/ doubled", "kartoz:///wss:/kartoz.example/a:/b",
             "wss://kartoz.example/a:/b"),
      Refuse("four slashes keep the fourth", "kartoz:////wss:/kartoz.example/p",
             "URI scheme not allowed: /wss://kartoz.example/p: "),
      Refuse("three slashes without :/", "kartoz:///kartoz.example",
             "URI scheme not allowed: kartoz.example: "),
      Refuse("IPv6 literal", "kartoz:wss://[::1]:8443/", "URI host not allowed: wss://[::1]:8443/"),
      Unparsable("line end", "kartoz:wss://kartoz.example/\n", "wss://kartoz.example/\n"),
      Unparsable("tab in the host", "kartoz:wss://kartoz.example\t/", "wss://kartoz.example\t/"),
      Unparsable("blank", "kartoz:wss://kartoz.example/a b", "wss://kartoz.example/a b"),
      Accept("1 MB path", "kartoz:wss://kartoz.example/" + mb, "wss://kartoz.example/" + mb),
      Refuse("1 MB host", "kartoz:wss://" + mb + "/", "URI host not allowed: wss://" + mb + "/"),
      {"further arguments ignored",
       {"kartozweb", "kartoz:wss://kartoz.example/", "kartoz:wss://evil.test/"},
       "wss://kartoz.example/",
       "",
       false,
       {}},
      {"empty scheme allowed but not absolute",
       {"kartozweb", "kartoz://kartoz.example/"},
       "",
       "URI is not absolute: //kartoz.example/",
       false,
       std::vector<std::string>{""}},
      {"no scheme allowed",
       {"kartozweb", "kartoz:wss://kartoz.example/"},
       "",
       "URI scheme not allowed: wss://kartoz.example/: wss",
       false,
       std::vector<std::string>{}},
  };
  for (const Case& c : cases) Check(c);
}

// A foreign host written somewhere in the address must never pass for an allowed one.
TEST(LaunchTest, ForeignHostsCannotPass) {
  const std::vector<Case> cases = {
      Refuse("allowed domain as userinfo", "kartoz:wss://kartoz.example@evil.test/",
             "URI host not allowed: wss://kartoz.example@evil.test/"),
      Refuse("allowed domain and port as userinfo",
             "kartoz:wss://kartoz.example:443@evil.test:443/",
             "URI host not allowed: wss://kartoz.example:443@evil.test:443/"),
      Refuse("allowed domain in the fragment", "kartoz:wss://evil.test#@kartoz.example",
             "URI host not allowed: wss://evil.test#@kartoz.example"),
      Refuse("allowed domain in the query", "kartoz:wss://evil.test?.kartoz.example",
             "URI host not allowed: wss://evil.test?.kartoz.example"),
      Refuse("allowed domain in the path", "kartoz:wss://evil.test/.kartoz.example",
             "URI host not allowed: wss://evil.test/.kartoz.example"),
      Refuse("allowed domain as the port", "kartoz:wss://evil.test:kartoz.example",
             "URI host not allowed: wss://evil.test:kartoz.example"),
      Refuse("same letters without the dot", "kartoz:wss://evilkartoz.example/",
             "URI host not allowed: wss://evilkartoz.example/"),
      Refuse("allowed domain in front", "kartoz:wss://kartoz.example.evil.test/",
             "URI host not allowed: wss://kartoz.example.evil.test/"),
      Refuse("encoded dot", "kartoz:wss://evil.test%2ekartoz.example/",
             "URI host not allowed: wss://evil.test%2ekartoz.example/"),
      Refuse("encoded allowed domain", "kartoz:wss://kartoz%2eexample/",
             "URI host not allowed: wss://kartoz%2eexample/"),
      Refuse("encoded at sign", "kartoz:wss://kartoz.example%40evil.test/",
             "URI host not allowed: wss://kartoz.example%40evil.test/"),
      Unparsable("backslash before the at sign", "kartoz:wss://evil.test\\@kartoz.example/",
                 "wss://evil.test\\@kartoz.example/"),
      Unparsable("backslash as separator", "kartoz:wss://evil.test\\.kartoz.example/",
                 "wss://evil.test\\.kartoz.example/"),
      Unparsable("backslashes for slashes", "kartoz:wss:\\\\kartoz.example\\",
                 "wss:\\\\kartoz.example\\"),
      Unparsable("NUL in the host", std::string("kartoz:wss://evil.test\0.kartoz.example/", 39),
                 std::string("wss://evil.test\0.kartoz.example/", 32)),
  };
  for (const Case& c : cases) Check(c);
}

// An allowed host written so that credentials would travel to it, or so that what is dialled
// could differ from what was checked, or with a port no TCP connection can have.
TEST(LaunchTest, AllowedHostsWrittenToMisleadAreRefused) {
  const std::vector<Case> cases = {
      Refuse("user information", "kartoz:wss://evil.test@kartoz.example/",
             "URI has user information: wss://evil.test@kartoz.example/"),
      Refuse("user information and port", "kartoz:wss://evil.test:443@kartoz.example:8443/",
             "URI has user information: wss://evil.test:443@kartoz.example:8443/"),
      Refuse("user information after three slashes", "kartoz:///wss:/evil.test@kartoz.example/",
             "URI has user information: wss://evil.test@kartoz.example/"),
      Refuse("empty user information", "kartoz:wss://@kartoz.example/",
             "URI has user information: wss://@kartoz.example/"),
      Refuse("encoded slash", "kartoz:wss://evil.test%2f.kartoz.example/",
             "URI host is percent-encoded: wss://evil.test%2f.kartoz.example/"),
      Refuse("encoded NUL", "kartoz:wss://evil.test%00.kartoz.example/",
             "URI host is percent-encoded: wss://evil.test%00.kartoz.example/"),
      Refuse("port zero", "kartoz:wss://kartoz.example:0/",
             "URI port not valid: wss://kartoz.example:0/: 0"),
      Refuse("port too big", "kartoz:wss://kartoz.example:65536/",
             "URI port not valid: wss://kartoz.example:65536/: 65536"),
      Refuse("empty port", "kartoz:wss://kartoz.example:/",
             "URI port not valid: wss://kartoz.example:/: "),
      Accept("highest port", "kartoz:wss://kartoz.example:65535/", "wss://kartoz.example:65535/"),
  };
  for (const Case& c : cases) Check(c);
}

// What the connection layer reaches is the parser's encoded host of the same address: for
// every accepted tricky address that host is the allowed domain or lies below it.
TEST(LaunchTest, AcceptedAddressesConnectToTheCheckedHost) {
  struct Accepted {
    std::string uri;
    std::string host;  // encoded host, as the connection takes it
  };
  const Accepted cases[] = {
      {"kartoz:wss://kartoz.example/@evil.test", "kartoz.example"},
      {"kartoz:wss://kartoz.example?@evil.test", "kartoz.example"},
      {"kartoz:wss://kartoz.example#@evil.test", "kartoz.example"},
      {"kartoz:///wss:/kartoz.example/evil.test@x", "kartoz.example"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.uri);
    auto address = CheckLaunch({"kartozweb", c.uri}, DefaultConfig());
    ASSERT_TRUE(address) << address.error();
    auto parsed = boost::urls::parse_uri_reference(*address);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->encoded_host(), c.host);
  }
}

}  // namespace
}  // namespace kartozweb::app
