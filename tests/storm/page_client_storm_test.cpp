// A seeded storm of relay messages against the page channel client over a real TLS
// connection: every message must give exactly the one item that the wire rules call for,
// on the right queue, in order, and the reader must go on after every protocol error.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "handover/select.hpp"
#include "logging/capture.hpp"
#include "proxy/client.hpp"
#include "tests/storm/storm_peer.hpp"
#include "tests/support/tls_files.hpp"

namespace kartozweb::testing {
namespace {

// One item taken from the client's queues, in the shape of the peer's expectations.
boost::json::object Item(const std::string& kind) { return boost::json::object{{"kind", kind}}; }

TEST(PageChannelStorm, EveryRelayMessageGivesExactlyItsOneItem) {
  TlsFiles::Trusted();
  logging::Capture log;  // thousands of failure lines: kept off the terminal
  const std::uint64_t seed = StormSeed();
  SCOPED_TRACE("storm seed " + std::to_string(seed) + " (KARTOZWEB_STORM_SEED)");
  StormPeer peer("page", seed, {"--count", std::to_string(StormMessages(10000))});
  const std::vector<boost::json::object> expected = peer.Expected();

  proxy::Client::Options options;
  options.connection.environment = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  auto client = proxy::Client::NewClient(peer.RelayUrl(), "1.4.0", options);
  ASSERT_TRUE(client) << client.error().text;
  proxy::Client& c = **client;

  std::vector<boost::json::object> got;
  bool closed = false;
  handover::Select select;
  select.On(c.Errors(), [&](std::error_code error) {
    got.push_back(
        Item(error == proxy::Error::Protocol ? "error" : "other error: " + error.message()));
  });
  select.On(c.Closed(), [&](handover::Signal) { closed = true; });
  select.On(c.StateNotifications(), [&](proxy::StateNotification n) {
    auto item = Item("state");
    item["value"] = std::string(proxy::WireText(n.state));
    got.push_back(std::move(item));
  });
  select.On(c.VersionNotifications(), [&](proxy::VersionNotification n) {
    auto item = Item("version");
    item["value"] = n.version;
    got.push_back(std::move(item));
  });
  select.On(c.EndpointRequests(), [&](proxy::EndpointRequest r) {
    auto item = Item("endpoint");
    item["id"] = std::to_string(r.id);
    item["endpoint"] = r.endpoint;
    got.push_back(std::move(item));
  });
  while (!closed && got.size() <= expected.size() && select.ServeOne()) {
  }
  c.Destroy();

  EXPECT_TRUE(closed) << "the relay's clean close after the storm";
  EXPECT_EQ(got.size(), expected.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()) && mismatches < 10; ++i) {
    if (got[i] != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "message " << i << ": expected " << boost::json::serialize(expected[i])
                    << ", got " << boost::json::serialize(got[i]);
    }
  }
  ASSERT_EQ(peer.WaitExit(std::chrono::seconds(30)), 0) << peer.Log();
  auto summary = peer.Summary();
  EXPECT_EQ(summary["failure_count"], 0) << Describe(summary);
  std::cout << Describe(summary) << "\n";
}

}  // namespace
}  // namespace kartozweb::testing
