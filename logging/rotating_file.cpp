#include "logging/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "files/regular_file.hpp"
#include "threads/name.hpp"

namespace kartozweb::logging {
namespace {

// "2024-05-06T07-08-09.123": no colons, so the names are valid on every file system.
constexpr std::size_t kStampLength = 23;
constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";

// Never through a symbolic link: lines from outside would be appended to whatever file the
// link names.
constexpr int kWriteFlags = O_WRONLY | O_APPEND | O_NOFOLLOW;

std::int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A regular file itself, not a link to one: only the writer's own backups are removed.
bool IsRegularFile(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat info {};
  return ::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

bool IsStamp(std::string_view text) {
  if (text.size() != kStampLength) return false;
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kStampShape[i] == 'd' ? !digit : text[i] != kStampShape[i]) return false;
  }
  return true;
}

// Moves `from` to `to` unless `to` exists. Falls back to a check-then-rename where the file
// system cannot refuse to replace.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The parts of the live file's path: "logs/log.txt" has "logs", "log" and ".txt". Built as
// new strings rather than assigned into empty ones: g++ 12 at -O3 reports a false -Wrestrict
// on std::string::assign of a literal there.
std::string_view NameOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string DirOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(".");
  return std::string(path.substr(0, std::max<std::size_t>(slash, 1)));
}

std::string StemOf(std::string_view path) {
  const std::string_view name = NameOf(path);
  return std::string(name.substr(0, name.find_last_of('.')));
}

std::string ExtOf(std::string_view path) {
  const std::string_view name = NameOf(path);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

}  // namespace

RotatingFile::RotatingFile(Options options)
    : options_(std::move(options)),
      dir_(DirOf(options_.path)),
      stem_(StemOf(options_.path)),
      ext_(ExtOf(options_.path)) {}

RotatingFile::~RotatingFile() {
  // A clean-up in progress, or requested, is finished first: no extra backups stay behind.
  if (cleaner_.joinable()) cleaner_.join();
  CloseFile();
}

std::string RotatingFile::BackupName(std::string_view path, std::int64_t unix_ms) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || dot < name_at) dot = path.size();

  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  // Every field is bounded, so the stamp always fits; a failure leaves a name without it.
  const int written = std::snprintf(stamp, sizeof stamp, "-%04d-%02d-%02dT%02d-%02d-%02d.%03d",
                                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                    utc.tm_min, utc.tm_sec, static_cast<int>(unix_ms % 1000));
  std::string out(path.substr(0, dot));
  if (written > 0) out.append(stamp);
  out.append(path.substr(dot));
  return out;
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (line.size() > options_.max_size) return;
  if (!fd_ && !OpenExistingOrNew(line.size())) return;
  if (size_ + line.size() > options_.max_size && !Rotate()) return;

  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // e.g. a full disk. The part already written would swallow the start of the next
      // line once there is room again, so it is cut off: the line is lost whole.
      DropPartialLine(line.size() - left);
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void RotatingFile::DropPartialLine(std::uint64_t written) {
  struct stat st {};
  if (written == 0 || ::fstat(fd_.get(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) < written) return;
  if (::ftruncate(fd_.get(), st.st_size - static_cast<off_t>(written)) == 0) size_ -= written;
}

bool RotatingFile::OpenExistingOrNew(std::uint64_t first_line_size) {
  if (options_.clean_up_at_open) RequestCleanUp();
  auto opened = files::OpenRegular(options_.path, kWriteFlags);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return OpenNew(0644);
    // A file we may not write to (left by another user's run) is moved aside, so that
    // logging goes on in a file of our own. Anything else that is not a regular file (a
    // FIFO, a device, a symbolic link) is left alone: the line is lost.
    struct stat st {};
    return ::lstat(options_.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Rotate();
  }
  UseFile(std::move(*opened));
  if (size_ + first_line_size >= options_.max_size) return Rotate();
  return true;
}

bool RotatingFile::Rotate() {
  CloseFile();
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) != 0) return OpenNew(0644);

  // Two rotations within one millisecond must not overwrite each other's backup.
  std::int64_t ms = NowUnixMs();
  int err = EEXIST;
  for (int attempt = 0; attempt < 1000 && err == EEXIST; ++attempt, ++ms) {
    err = RenameNoReplace(options_.path, BackupName(options_.path, ms));
  }
  if (err != 0) return false;

  const unsigned mode = st.st_mode & 0777;
  if (!OpenNew(mode)) return false;
  // The umask must not loosen or tighten what the user chose for the old file.
  ::fchmod(fd_.get(), mode);
  RequestCleanUp();
  return true;
}

bool RotatingFile::OpenNew(unsigned mode) {
  auto opened = files::OpenRegular(options_.path, kWriteFlags | O_CREAT, mode);
  if (!opened) return false;
  UseFile(std::move(*opened));
  return true;
}

void RotatingFile::UseFile(files::UniqueFd fd) {
  struct stat st {};
  ::fstat(fd.get(), &st);
  fd_ = std::move(fd);
  size_ = static_cast<std::uint64_t>(st.st_size);
}

void RotatingFile::CloseFile() {
  fd_.reset();
  size_ = 0;
}

// The clean-up thread lives only while there is cleaning to do: a run has one at its start
// (unless clean_up_at_open says it had) and one after each rotation, so most of the time
// there is none.
void RotatingFile::RequestCleanUp() {
  std::lock_guard lock(clean_mu_);
  clean_pending_ = true;
  if (cleaning_) return;  // the running thread sees the request before it ends
  // A thread that has ended its loop is only returning: joining it does not wait.
  if (cleaner_.joinable()) cleaner_.join();
  try {
    cleaner_ = std::thread(&RotatingFile::CleanUpLoop, this);
    cleaning_ = true;
  } catch (const std::system_error&) {
    clean_pending_ = false;  // no thread to spare now; a later rotation asks again
  }
}

void RotatingFile::CleanUpLoop() {
  threads::NameThisThread("log clean-up");
  std::unique_lock lock(clean_mu_);
  while (clean_pending_) {
    clean_pending_ = false;
    lock.unlock();
    RemoveOldBackups();
    lock.lock();
  }
  cleaning_ = false;
}

// Read with the system's directory calls rather than std::filesystem, which the helper
// does not use: its code would be pages of the C++ library made resident in every run.
void RotatingFile::RemoveOldBackups() {
  const std::string prefix = stem_ + "-";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_.c_str()), ::closedir);
  if (!dir) return;
  const int dir_fd = ::dirfd(dir.get());
  std::vector<std::pair<std::string, std::string>> backups;  // (stamp, name)
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kStampLength + ext_.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(ext_)) continue;
    const std::string_view stamp = name.substr(prefix.size(), kStampLength);
    if (!IsStamp(stamp) || !IsRegularFile(dir_fd, *entry)) continue;
    backups.emplace_back(stamp, name);
  }
  if (backups.size() <= options_.max_backups) return;
  // The stamps have a fixed width, so their text order is their time order.
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = options_.max_backups; i < backups.size(); ++i)
    (void)::unlinkat(dir_fd, backups[i].second.c_str(), 0);
}

}  // namespace kartozweb::logging
