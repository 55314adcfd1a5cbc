/*
 * Turns a text file of JSON lines into WsRecord values. ReadWsRecords cuts out the finished lines
 * and ParseRecord maps each object onto one flat struct, whose fields serve several kinds of
 * event, so what a field means depends on the event. Keys that are absent leave empty or default
 * values, while a finished line that is not valid JSON makes the whole read throw.
 */
#include "tests/support/peer_records.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tests/support/process.hpp"

namespace kartozweb::testing {
namespace {

// Two digits make one byte: "0aff" gives 0x0A and 0xFF. The loop bound leaves out a lone last
// digit.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A missing key and a value that is no string both give "", so the caller cannot tell them apart.
std::string StringField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

WsRecord ParseRecord(std::string_view line) {
  boost::json::object o = boost::json::parse(line).as_object();
  WsRecord r;
  r.event = StringField(o, "event");
  r.type = StringField(o, "type");
  r.data = r.type == "binary" ? FromHex(StringField(o, "hex")) : StringField(o, "data");
  r.reason = StringField(o, "reason");
  r.path = StringField(o, "path");
  r.cert_sha256 = StringField(o, "cert_sha256");
  // A code that is present must be a number: to_number throws on null. A status further down
  // overwrites it.
  if (const auto* code = o.if_contains("code"))
    r.code = static_cast<int>(code->to_number<double>());
  // relay_client.py: the HTTP status of a refused upgrade or of a plain request, and its body.
  if (const auto* status = o.if_contains("status"))
    r.code = static_cast<int>(status->to_number<double>());
  // Replaces whatever the "data" key gave above.
  if (const auto* body = o.if_contains("body"); body != nullptr && body->is_string())
    r.data = body->as_string();
  if (const auto* time = o.if_contains("time")) r.time = time->to_number<double>();
  if (const auto* sub = o.if_contains("subprotocol"); sub != nullptr && sub->is_string()) {
    r.subprotocol = std::string(sub->as_string());
  }
  if (const auto* headers = o.if_contains("headers")) {
    // Each header is a [name, value] pair; order and repeated names are kept.
    for (const auto& h : headers->as_array()) {
      r.headers.emplace_back(std::string(h.as_array()[0].as_string()),
                             std::string(h.as_array()[1].as_string()));
    }
  }
  return r;
}

}  // namespace

std::optional<std::string> WsRecord::Header(std::string_view name) const {
  auto same = [&](const std::string& key) {
    // The sizes must be compared first, because std::equal reads as many characters of name as key
    // has.
    return key.size() == name.size() &&
           std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  // With a repeated header the first one wins.
  for (const auto& [key, value] : headers) {
    if (same(key)) return value;
  }
  return std::nullopt;
}

std::vector<WsRecord> ReadWsRecords(const std::filesystem::path& path) {
  std::vector<WsRecord> records;
  // An unreadable file reads as empty and so gives no records. getline sets eof when the text runs
  // out before a line end, so of two lines with the second unfinished only the first is parsed.
  std::istringstream lines(ReadFile(path));
  std::string line;
  // A line still being written has no line end yet; it is read next time.
  while (std::getline(lines, line) && !lines.eof()) records.push_back(ParseRecord(line));
  return records;
}

}  // namespace kartozweb::testing
