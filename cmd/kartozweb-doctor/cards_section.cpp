/*
 * Asks the smart-card service which readers and cards it sees and reports them, ending with the
 * reader the card monitor would prefer. ReportSmartCards is a chain in which each step needs the
 * one before: a context, the list of readers, one status pass, then the lines for them. The first
 * step that fails reports its failure and ends the section. ReadStates turns the service's answer
 * into records, and the two display functions work from those records alone, without asking the
 * service again.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cardmonitor/priority.hpp"
#include "cmd/kartozweb-doctor/sections.hpp"
#include "pcsc/context.hpp"
#include "textform/concat.hpp"
#include "textform/forms.hpp"

namespace kartozweb::doctor {
namespace {

// Which of three things it is, and where the client library looked: users and support
// desks need to know whether to install pcscd, start it, or look at the socket path.
std::string PcscdHint() {
  const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
  // A variable that is set but empty counts as unset, so the usual path is looked at and not an
  // empty one.
  const std::string path = named && *named ? named : "/run/pcscd/pcscd.comm";
  // stat shows only that the path exists, not that a service listens there, hence the wording
  // "something is at". This test comes first: with a path present, whether pcscd is installed no
  // longer matters for the advice.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return "something is at " + path +
           " but pcscd does not answer there: restart it (systemctl restart pcscd)";
  }
  if (::access("/usr/sbin/pcscd", X_OK) != 0) {
    return "pcscd is not installed (Debian package pcscd); the socket tried was " + path;
  }
  return "pcscd is installed but not running: no socket at " + path +
         " (systemctl start pcscd.socket)";
}

// Which of the card monitor's reader-name patterns the name matches, shown as written: a
// support desk compares it with the reader's name, not with a rank.
std::string PreferenceText(const std::string& reader_name) {
  const std::optional<std::size_t> matched = cardmonitor::MatchedReaderPattern(reader_name);
  if (!matched) return "matches no preferred-reader pattern";
  return textform::Concat("matches preferred-reader pattern ",
                          textform::Quote(cardmonitor::PreferredReaderPatterns()[*matched]));
}

// One immediate status pass over every reader: a current state of "unaware" makes the
// service answer at once with what it knows, ATR included.
std::error_code ReadStates(const pcsc::Context& context, const std::vector<std::string>& names,
                           std::vector<cardmonitor::ReaderRecord>& records) {
  std::vector<SCARD_READERSTATE> states(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The state borrows the name's characters, so `names` must stay alive and unchanged until the
    // loop below has copied them into the records.
    states[i].szReader = names[i].c_str();
    states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  if (std::error_code ec = context.GetStatusChange(states, 0)) return ec;
  for (const SCARD_READERSTATE& s : states) {
    cardmonitor::ReaderRecord record;
    record.name = s.szReader;
    record.event_state = static_cast<std::uint32_t>(s.dwEventState);
    // The length is cut to what the record can hold before anything is copied. Both the memcpy
    // below and the range that ShowReader prints rely on atr_length never exceeding the array.
    record.atr_length =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(s.cbAtr), record.atr.size());
    std::memcpy(record.atr.data(), s.rgbAtr, record.atr_length);
    record.reported = true;
    // Appending keeps the records in the order of the names, which is what "the first one listed"
    // in ShowPreferred refers to.
    records.push_back(record);
  }
  return {};
}

void ShowReader(Report& report, const cardmonitor::ReaderRecord& r) {
  const bool present = (r.event_state & cardmonitor::kStatePresent) != 0;
  std::string text = present ? "card present, ATR " : "no card";
  if (present) text += textform::Hex(Bytes(r.atr.begin(), r.atr.begin() + r.atr_length));
  report.Line("reader \"" + r.name + "\"", text + "; " + PreferenceText(r.name));
}

void ShowPreferred(Report& report, const std::vector<cardmonitor::ReaderRecord>& records) {
  const cardmonitor::Event chosen = cardmonitor::extractCurrentState(records);
  for (const cardmonitor::ReaderRecord& r : records) {
    // The choice comes back as a name, so the loop finds its record again by comparing names. With
    // no records, or none of that name, the section gets no preferred-reader line.
    if (r.name != chosen.reader_name) continue;
    // That the chosen reader matches no pattern is taken as proof that none does, which holds as
    // long as extractCurrentState puts matching readers before the others.
    std::string why = !cardmonitor::MatchedReaderPattern(r.name)
                          ? "no reader matches a preferred-reader pattern, so the first one listed"
                          : PreferenceText(r.name);
    why += chosen.state == cardmonitor::State::Ready ? ", card present" : ", no card";
    report.Line("preferred reader", "\"" + r.name + "\" (" + why + ")");
    if (chosen.state != cardmonitor::State::Ready) {
      report.Fail("smart card", "no card in the preferred reader; the page would see NO_CARD");
    }
  }
}

}  // namespace

void ReportSmartCards(Report& report) {
  report.Section("Smart-card service");
  auto context = pcsc::Context::Establish();
  if (!context) {
    report.Fail("smart-card service", "pcscd is not reachable: " + context.error().message());
    report.Note("hint: " + PcscdHint());
    return;
  }
  report.Line("pcscd", "reachable");
  auto names = context->ListReaders();
  // Tested before the general error below, because an empty reader list also arrives as an error.
  // Here the service works and only the hardware is absent, so the failure goes under "smart
  // card".
  if (!names && names.error() == pcsc::Code::NoReadersAvailable) {
    report.Fail("smart card", "no reader attached; the page would see READER_DISCONNECTED");
    return;
  }
  if (!names) {
    report.Fail("smart-card service", "listing the readers failed: " + names.error().message());
    return;
  }
  std::vector<cardmonitor::ReaderRecord> records;
  if (std::error_code ec = ReadStates(*context, *names, records)) {
    report.Fail("smart-card service", "reading the reader states failed: " + ec.message());
    return;
  }
  for (const cardmonitor::ReaderRecord& r : records) ShowReader(report, r);
  ShowPreferred(report, records);
}

}  // namespace kartozweb::doctor
