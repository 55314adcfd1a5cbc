/*
 * Reports the program's two directories and the files in them: the configuration, the state file
 * with the installation id, the log and its backups. It only looks, and works out from permissions
 * and file types what the program would meet at its next start. The directories come first because
 * the data directory's result decides what ReportState says about a missing state file.
 */
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "cmd/kartozweb-doctor/sections.hpp"
#include "cmd/kartozweb/dirs.hpp"
#include "cmd/kartozweb/state.hpp"

namespace kartozweb::doctor {
namespace {

// The rotated writer's backup names: log-2024-05-01T10-20-30.123.txt
bool IsBackupName(const std::string& name) {
  static const std::regex pattern(R"(log-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.txt)");
  // regex_match must cover the whole name, so the live log.txt and a backup with something added
  // after .txt are both left out.
  return std::regex_match(name, pattern);
}

std::vector<std::string> BackupNames(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  // A directory that is missing or cannot be opened gives an empty list, which the report shows as
  // "none". The null handle is not passed to closedir.
  if (!handle) return names;
  while (const dirent* entry = ::readdir(handle.get())) {
    // The next readdir call may overwrite the entry, so the name is copied.
    if (IsBackupName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // The time in the name sorts the same way as the text.
  std::sort(names.begin(), names.end());
  return names;
}

// Why the program's mkdir of `path` and its missing parents would fail; empty when it
// would not. The nearest existing ancestor decides.
std::string WhyNotCreatable(const std::string& path) {
  std::string ancestor = path;
  while (!Exists(ancestor)) {
    const std::size_t slash = ancestor.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    // Drops the last part of the path: if only /home/u exists, /home/u/.config/x becomes
    // /home/u/.config, then /home/u, and that directory is the one checked below.
    ancestor.resize(slash);
  }
  if (!IsDirectory(ancestor)) return ancestor + " is not a directory";
  // Making an entry in a directory takes both write and search permission.
  if (::access(ancestor.c_str(), W_OK | X_OK) != 0)
    return "no permission to create entries in " + ancestor;
  return {};
}

// Whether the directory exists or the program could create it.
bool ReportDirectory(Report& report, std::string_view label, const std::string& path) {
  const std::string description = DescribePath(path);
  report.Line(label, path + " (" + description + ")");
  // Something other than a directory at the path is final, since mkdir cannot replace it. A path
  // with nothing there is still usable if it can be created, which the next test decides.
  if (Exists(path) && !IsDirectory(path)) {
    report.Fail("directories", path + " is in the way of a directory the program needs");
    return false;
  }
  if (!Exists(path)) {
    if (std::string why = WhyNotCreatable(path); !why.empty()) {
      report.Fail("directories", path + " cannot be created: " + why);
      return false;
    }
  }
  return true;
}

void ReportState(Report& report, const std::string& path, bool dir_usable) {
  report.Line("state.json", path + " (" + DescribePath(path) + ")");
  // The program opens it only as a regular file and never through a link.
  if (IsSymbolicLink(path) || (Exists(path) && !IsRegularFile(path))) {
    // The link test has to come first: IsDirectory follows links and would call a link to a
    // directory a directory.
    const std::string what = IsSymbolicLink(path) ? "a symbolic link"
                             : IsDirectory(path)  ? "a directory"
                                                  : "not a regular file";
    report.Fail("state file",
                "state.json is " + what + "; the program runs with an empty installation id");
    return;
  }
  // Links have been dealt with above, dangling ones included, so this means that nothing is at the
  // path.
  if (!Exists(path)) {
    report.Note(
        dir_usable
            ? "installation id: none yet; the program creates the file with a new id at its next "
              "start"
            : "installation id: none, and the program cannot create the file: it runs without one "
              "and writes its log to standard error");
    return;
  }
  auto text = ReadReadOnly(path);
  if (!text) {
    report.Fail("state file", text.error() + "; the program may run with an empty installation id");
    return;
  }
  auto decoded = app::DecodeState(*text);
  if (!decoded) {
    // A note and not a failure, because the program repairs this by itself. An empty id in a file
    // that decodes is different: it stays.
    report.Note("installation id: unreadable (" + decoded.error() +
                "); the program regenerates it at its next start");
  } else if (decoded->unique_id.empty()) {
    report.Note(
        "installation id: empty; the file is kept as it is and the program runs without one");
  } else {
    report.Note("installation id: " + decoded->unique_id);
  }
}

}  // namespace

void ReportFiles(Report& report, const Locations& where) {
  report.Section("Directories and files");
  ReportDirectory(report, "config dir", where.config_dir);
  // Only the data directory's result is kept, as state.json lies there; it selects the wording for
  // a file that does not exist yet.
  const bool data_dir_usable = ReportDirectory(report, "data dir", where.data_dir);
  const std::string config_path = app::JoinPath({where.config_dir, "config.json"});
  report.Line("config.json", config_path + " (" + DescribePath(config_path) + ")");
  ReportState(report, app::JoinPath({where.data_dir, "state.json"}), data_dir_usable);
  const std::string log_path = app::JoinPath({where.data_dir, "log.txt"});
  report.Line("log.txt", log_path + " (" + DescribePath(log_path) + ")");
  const std::vector<std::string> backups = BackupNames(where.data_dir);
  if (backups.empty()) report.Line("log backups", "none");
  for (const std::string& name : backups) {
    const std::string path = app::JoinPath({where.data_dir, name});
    report.Line("log backup", path + " (" + DescribePath(path) + ")");
  }
}

}  // namespace kartozweb::doctor
