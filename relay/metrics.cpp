/*
 * Writes the relay's counters as the text page that the metrics listener serves. Render emits one
 * family after another, each opened by its HELP and TYPE lines and followed by its samples.
 * Labelled families run over fixed lists or whole enums instead of over what has been counted, so
 * a series shows up with 0 before its first event. Rendering only reads: the totals are not reset.
 */
#include "relay/metrics.hpp"

#include "textform/concat.hpp"

namespace kartozweb::relay {
namespace {

// A status counted in refusals but absent here is not printed, so a new refusal status must be
// added to this list; the same holds for the close codes below.
constexpr std::array<int, 9> kRefusalStatuses{400, 401, 403, 404, 409, 410, 426, 429, 503};
constexpr std::array<int, 5> kRefusalCloseCodes{1001, 1013, 4401, 4403, 4409};

void Samples(std::string& out, std::string_view name, std::string_view label, const auto& keys,
             const std::map<int, std::uint64_t>& counts) {
  for (int key : keys) {
    // Uses find because counts is const and a key without events may have no entry. With {404: 3},
    // key 403 gives 0 and key 404 gives 3.
    auto found = counts.find(key);
    out += textform::Concat(name, "{", label, "=\"", key, "\"} ",
                            found == counts.end() ? 0 : found->second, "\n");
  }
}

void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += textform::Concat("# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n");
}

std::string_view Direction(Side from) {
  return from == Side::Page ? "page_to_helper" : "helper_to_page";
}

}  // namespace

std::string_view ReasonName(CloseReason reason) {
  // There is no default label, so that a compiler can warn when a new reason has no name; the
  // return after the switch is for values outside the enum.
  switch (reason) {
    case CloseReason::PageLeft: return "page_left";
    case CloseReason::HelperLeft: return "helper_left";
    case CloseReason::HelperNotStarted: return "helper_not_started";
    case CloseReason::PageNotStarted: return "page_not_started";
    case CloseReason::EndpointNotAllowed: return "endpoint_not_allowed";
    case CloseReason::MessageNotAllowed: return "message_not_allowed";
    case CloseReason::BinaryMessage: return "binary_message";
    case CloseReason::MessageTooBig: return "message_too_big";
    case CloseReason::Shutdown: return "shutdown";
  }
  return "unknown";
}

std::string Metrics::Render() const {
  std::string out;
  Header(out, "kartozweb_relay_channels_waiting", "gauge",
         "Channels with one end waiting for the other.");
  out += textform::Concat("kartozweb_relay_channels_waiting ", channels_waiting, "\n");
  Header(out, "kartozweb_relay_channels_paired", "gauge", "Channels with both ends connected.");
  out += textform::Concat("kartozweb_relay_channels_paired ", channels_paired, "\n");
  Header(out, "kartozweb_relay_channels_closed_total", "counter", "Finished channels by reason.");
  // The cast needs the reasons to be numbered from 0 without gaps up to kCloseReasonCount; the
  // same number is the index into closed.
  for (std::size_t i = 0; i < kCloseReasonCount; ++i) {
    out += textform::Concat("kartozweb_relay_channels_closed_total{reason=\"",
                            ReasonName(static_cast<CloseReason>(i)), "\"} ", closed[i], "\n");
  }
  Header(out, "kartozweb_relay_refusals_total", "counter",
         "Requests refused before the upgrade, by HTTP status.");
  Samples(out, "kartozweb_relay_refusals_total", "status", kRefusalStatuses, refusals);
  Header(out, "kartozweb_relay_refusals_closed_total", "counter",
         "Upgrades refused by a close right after them (nothing joined), by close code.");
  Samples(out, "kartozweb_relay_refusals_closed_total", "code", kRefusalCloseCodes,
          refusals_closed);
  Header(
      out, "kartozweb_relay_source_limited_total", "counter",
      "Requests and connections refused because their source address reached a bound, by bound.");
  for (std::size_t i = 0; i < kSourceLimitCount; ++i) {
    out += textform::Concat("kartozweb_relay_source_limited_total{limit=\"",
                            SourceLimitName(static_cast<SourceLimit>(i)), "\"} ", source_limited[i],
                            "\n");
  }
  Header(out, "kartozweb_relay_messages_total", "counter", "Text messages forwarded.");
  // Both messages and bytes are indexed by the sending side, so Side::Page selects page_to_helper.
  for (Side side : {Side::Page, Side::Helper}) {
    out += textform::Concat("kartozweb_relay_messages_total{direction=\"", Direction(side), "\"} ",
                            messages[static_cast<std::size_t>(side)], "\n");
  }
  Header(out, "kartozweb_relay_bytes_total", "counter",
         "Payload bytes of the text messages forwarded.");
  for (Side side : {Side::Page, Side::Helper}) {
    out += textform::Concat("kartozweb_relay_bytes_total{direction=\"", Direction(side), "\"} ",
                            bytes[static_cast<std::size_t>(side)], "\n");
  }
  return out;
}

}  // namespace kartozweb::relay
