/*
 * Checks the log files a soak run leaves behind and gathers every departure from the expected
 * sequence in a report instead of stopping at the first. CheckLogFiles sorts the files by name and
 * feeds them, oldest first, to one Checker, whose state carries over from file to file, so a
 * session may be split between two of them. Each line loses its time stamp, is classified by its
 * text and then moves a small state machine. Finish must come after the last file, since only then
 * can a missing end be told from one still to come.
 */
#include "tests/soak/log_check.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "tests/soak/soak_peers.hpp"
#include "tests/support/process.hpp"

namespace kartozweb::testing {
namespace {

namespace fs = std::filesystem;

// In a shape, 'd' stands for one digit and any other character for itself. The final space is part
// of the stamp, so the message begins right after these 27 characters.
constexpr std::string_view kLineStampShape = "dddd/dd/dd dd:dd:dd.dddddd ";
constexpr std::string_view kBackupStampShape = "dddd-dd-ddTdd-dd-dd.ddd";
// Lines out of order can set off many more after them, so Problem() drops what comes after this
// many.
constexpr std::size_t kMaxProblems = 30;

// Checks form only: a month of 99 would pass. The cast matters because isdigit is undefined for
// negative char values.
bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// The full name is 4 + 23 + 4 = 31 characters. The length is tested first, which keeps both substr
// calls within the name.
bool IsBackupName(std::string_view name) {
  return name.size() == 4 + kBackupStampShape.size() + 4 && name.starts_with("log-") &&
         name.ends_with(".txt") &&
         HasShape(name.substr(4, kBackupStampShape.size()), kBackupStampShape);
}

// The text between `prefix` and `suffix`, when `text` has both.
std::optional<std::string_view> Between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix) {
  // The length test keeps prefix and suffix from sharing characters: "abc" does not count as "ab"
  // followed by "bc", and the subtraction below cannot wrap around. The result points into `text`
  // and may be empty, which still counts as a match.
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// Out-of-order problems print these values as numbers, so Start appears as kind 3; reordering the
// list changes what those messages mean.
enum class Kind {
  Startup,
  Connected,
  StateChange,
  Start,
  SessionNotice,
  Finished,
  Succeeded,
  Disconnected,
  Quitting
};

// The session stays 0 for kinds whose text names none; only Start and Succeeded set it.
struct Line {
  Kind kind;
  int session = 0;
};

// Walks the lines of all files in order. Before the first kept start line anything the
// run writes may appear (the start-up, or the tail of a session whose start went with a
// deleted backup); from there on every session must follow its predecessor.
class Checker {
 public:
  // Both arguments are kept by reference and must outlive the checker. The caller also writes to
  // the same report.
  Checker(const LogExpectations& expect, LogReport& report) : expect_(expect), report_(report) {}

  void File(const std::string& name, const std::string& text) {
    report_.bytes += text.size();
    if (text.size() > expect_.max_size)
      Problem(name + " has " + std::to_string(text.size()) + " bytes");
    if (!text.empty() && text.back() != '\n') Problem(name + " ends inside a line");
    std::size_t at = 0, number = 0;
    while (at < text.size()) {
      // A last line without a newline makes find return npos, and min turns that into the end of
      // the text. `at` then lands one past the end and the loop stops.
      std::size_t end = std::min(text.find('\n', at), text.size());
      std::string_view line(text.data() + at, end - at);
      at = end + 1;
      ++number;
      ++report_.lines;
      const std::string where = name + ":" + std::to_string(number);
      if (line.size() < kLineStampShape.size() ||
          !HasShape(line.substr(0, kLineStampShape.size()), kLineStampShape)) {
        Problem(where + " has no time stamp: " + std::string(line.substr(0, 80)));
        // A line without a stamp, such as a blank one, is reported but leaves the expected
        // sequence as it was; so does an unknown message.
        continue;
      }
      std::string_view message = line.substr(kLineStampShape.size());
      if (auto classified = Classify(message)) {
        Next(*classified, where);
      } else {
        Problem(where + " is no known line: " + std::string(message.substr(0, 120)));
      }
    }
  }

  void Finish() {
    if (expect_next_ != Expect::Nothing)
      Problem("the log does not end with the last session and the Quitting line");
    if (report_.last_session != expect_.sessions) {
      Problem("last session in the log: " + std::to_string(report_.last_session));
    }
  }

 private:
  // Any lasts until the first start line. After that each session goes through Finished, Succeeded
  // and StartOrEnd; the last one leads on to Quitting and Nothing, where any further line is out
  // of order.
  enum class Expect { Any, Finished, Succeeded, StartOrEnd, Quitting, Nothing };

  std::optional<int> SessionOf(std::string_view endpoint) const {
    if (!endpoint.starts_with(expect_.endpoint_prefix)) return std::nullopt;
    int n = 0;
    for (std::size_t i = expect_.endpoint_prefix.size(); i < endpoint.size() && endpoint[i] != '/';
         ++i) {
      // The test against the session count comes before the next digit is added, so a long run of
      // digits is rejected before it can overflow. With 100 sessions, a fifth digit after 1000 is
      // refused.
      if (!std::isdigit(static_cast<unsigned char>(endpoint[i])) || n > expect_.sessions)
        return std::nullopt;
      n = n * 10 + (endpoint[i] - '0');
    }
    // The endpoint is built again from the number and compared whole, so a wrong remainder or
    // length is rejected even when the number reads well.
    if (n < 1 || endpoint != SoakEndpoint(expect_.endpoint_prefix, n, expect_.endpoint_length))
      return std::nullopt;
    return n;
  }

  std::optional<Line> Classify(std::string_view m) const {
    const std::string pid = std::to_string(expect_.pid);
    // A first run has no state file yet, so the identifier is made and stored.
    if (m == "-----" || m.starts_with("Support: version = 1.4.0, id = ") ||
        Between(m, "Failed to read state file: ", "; regenerating") ||
        Between(m, "Started (pid = " + pid + "): [", "]")) {
      return Line{Kind::Startup};
    }
    if (m == "main: remote party connected") return Line{Kind::Connected};
    if (m == "main: local state changed:  -> READY" ||
        m == "main: local state changed: READY -> READY") {
      return Line{Kind::StateChange};
    }
    if (auto ep =
            Between(m, "main: starting sdk session; endpoint: ", " reader: " + expect_.reader)) {
      // If the endpoint does not yield a session, control falls through to the end and the line
      // counts as unknown.
      if (auto n = SessionOf(*ep)) return Line{Kind::Start, *n};
    }
    // The soak runs without a session bus: each session's desktop notice is not shown.
    if (m.starts_with("Desktop notification not shown: ")) return Line{Kind::SessionNotice};
    if (auto d = Between(m, "main: finished sdk session; duration: ", "s")) {
      if (!d->empty() && std::isdigit(static_cast<unsigned char>(d->front())))
        return Line{Kind::Finished};
    }
    // Only success with cause 0 is recognised, so a session that ended otherwise is reported as an
    // unknown line.
    if (auto ep = Between(m, "main: session with endpoint ", " succeeded: true cause: 0")) {
      if (auto n = SessionOf(*ep)) return Line{Kind::Succeeded, *n};
    }
    if (m == "main: remote party disconnected") return Line{Kind::Disconnected};
    if (m == "Quitting (pid = " + pid + ")") return Line{Kind::Quitting};
    return std::nullopt;
  }

  // Returning accepts the line, while breaking out of the switch reaches the shared report at the
  // bottom. A rejected line leaves the state unchanged.
  void Next(const Line& line, const std::string& where) {
    const bool any = expect_next_ == Expect::Any;
    switch (line.kind) {
      case Kind::Startup:
      case Kind::Connected:
        if (any) return;
        break;
      case Kind::StateChange:
        if (any || expect_next_ == Expect::StartOrEnd) return;
        break;
      case Kind::Start:
        // After session 4 has succeeded only a start of session 5 fits; a gap or a repeat is
        // reported. The very first start may have any number, because earlier ones may have gone
        // with deleted backups.
        if (any || (expect_next_ == Expect::StartOrEnd && line.session == current_ + 1)) {
          if (any) report_.first_session = line.session;
          current_ = line.session;
          expect_next_ = Expect::Finished;
          return;
        }
        break;
      case Kind::SessionNotice:
        if (any || expect_next_ == Expect::Finished) return;
        break;
      case Kind::Finished:
        if (any) return;
        if (expect_next_ == Expect::Finished) return void(expect_next_ = Expect::Succeeded);
        break;
      case Kind::Succeeded:
        if (any) return;
        if (expect_next_ == Expect::Succeeded && line.session == current_) {
          report_.last_session = current_;
          expect_next_ = Expect::StartOrEnd;
          return;
        }
        break;
      case Kind::Disconnected:
        // The disconnect is accepted only after the final expected session has succeeded, so a
        // connection lost midway is reported.
        if (expect_next_ == Expect::StartOrEnd && current_ == expect_.sessions) {
          return void(expect_next_ = Expect::Quitting);
        }
        break;
      case Kind::Quitting:
        if (expect_next_ == Expect::Quitting) return void(expect_next_ = Expect::Nothing);
        break;
    }
    Problem(where + ": line out of order (kind " + std::to_string(static_cast<int>(line.kind)) +
            ", session " + std::to_string(line.session) + ", after session " +
            std::to_string(current_) + ")");
  }

  void Problem(std::string text) {
    if (report_.problems.size() < kMaxProblems) report_.problems.push_back(std::move(text));
  }

  const LogExpectations& expect_;
  LogReport& report_;
  Expect expect_next_ = Expect::Any;
  int current_ = 0;
};

}  // namespace

LogReport CheckLogFiles(const fs::path& data_dir, const LogExpectations& expect) {
  LogReport report;
  Checker checker(expect, report);
  bool live = false;
  // Directory order is unspecified, so names are only collected here and read after sorting. Files
  // whose names do not begin with "log" are ignored.
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    const std::string name = entry.path().filename().string();
    if (IsBackupName(name)) {
      report.backups.push_back(name);
    } else if (name == "log.txt") {
      live = true;
    } else if (name.starts_with("log")) {
      report.problems.push_back("stray file " + name);
    }
  }
  // The stamps have a fixed width, so name order is time order.
  std::sort(report.backups.begin(), report.backups.end());
  for (const std::string& name : report.backups) checker.File(name, ReadFile(data_dir / name));
  // The live file holds the newest lines and must follow the backups. If it is missing, that is
  // noted and the final checks still run.
  if (live) {
    checker.File("log.txt", ReadFile(data_dir / "log.txt"));
  } else {
    report.problems.push_back("no log.txt");
  }
  checker.Finish();
  return report;
}

}  // namespace kartozweb::testing
