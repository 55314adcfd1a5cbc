#include "relay/sources.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "textform/ascii.hpp"

namespace kartozweb::relay {
namespace {

bool Trusted(const std::string& address, const std::vector<std::string>& trusted) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

}  // namespace

std::string CanonicalAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

std::string_view SourceLimitName(SourceLimit limit) {
  switch (limit) {
    case SourceLimit::Unpaired: return "unpaired";
    case SourceLimit::Handshakes: return "handshakes";
    case SourceLimit::Rate: return "rate";
  }
  return "unknown";
}

std::string RequestSource(std::string_view peer, std::string_view forwarded_for,
                          const std::vector<std::string>& trusted) {
  std::string source = CanonicalAddress(peer);
  if (source.empty()) source = std::string(peer);
  if (!Trusted(source, trusted)) return source;
  // Entries are appended by each proxy in turn: read from the end, past our own proxies.
  while (!forwarded_for.empty()) {
    std::size_t comma = forwarded_for.rfind(',');
    std::string_view entry = textform::Trim(
        comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    forwarded_for =
        comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
    std::string address = CanonicalAddress(entry);
    if (address.empty()) return source;  // not written by a proxy we trust: no further
    if (!Trusted(address, trusted)) return address;
    source = address;
  }
  return source;
}

std::optional<SourceLimit> ConnectionBounds::Admit(const std::string& peer, Clock::time_point now) {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Forget the sources that hold nothing and were last seen in an earlier second, now and
  // then: the map stays as large as the sources of the last second.
  if (counts_.size() > 4096) {
    std::erase_if(counts_, [&](const auto& item) {
      return item.second.handshakes == 0 && item.second.second != second;
    });
  }
  Count& count = counts_[peer];
  if (count.second != second) {
    count.second = second;
    count.in_second = 0;
  }
  if (count.in_second >= limits_.max_new_per_second) return SourceLimit::Rate;
  if (count.handshakes >= limits_.max_handshakes) return SourceLimit::Handshakes;
  ++count.in_second;
  ++count.handshakes;
  return std::nullopt;
}

void ConnectionBounds::Done(const std::string& peer) {
  auto found = counts_.find(peer);
  if (found != counts_.end() && found->second.handshakes > 0) --found->second.handshakes;
}

}  // namespace kartozweb::relay
