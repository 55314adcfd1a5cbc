// A log writer that appends to one file and keeps its size bounded: before a line would take
// the file past the maximum, the file is renamed to a backup with the UTC time of the
// rotation in its name ("log-2024-05-06T07-08-09.123.txt" for "log.txt") and a fresh file
// is started. Backups beyond the newest few are deleted by a clean-up thread the writer owns,
// which runs only while there is cleaning to do, so that writing never waits for it.
//
// A failure to open, write or rotate loses the line at hand; the next line tries again. So
// does a live file that is not a regular file: it is opened without waiting and never
// through a symbolic link.
//
// Thread-safety: Write may be called from any thread (writes and rotations are serialised
// by the writer's own mutex). Destruction must not overlap a Write; it waits for the
// clean-up in progress or requested and joins the clean-up thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "files/unique_fd.hpp"
#include "logging/logger.hpp"

namespace kartozweb::logging {

class RotatingFile final : public Writer {
 public:
  struct Options {
    std::string path;                                     // the live file, e.g. ".../log.txt"
    std::uint64_t max_size = std::uint64_t{3} * 1048576;  // bytes; a longer single line is dropped
    std::size_t max_backups = 5;
    // False for a writer that takes over from one of the same run, which has trimmed the
    // backups already: it starts no clean-up when it opens the file, only after rotations.
    bool clean_up_at_open = true;
  };

  explicit RotatingFile(Options options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void Write(std::string_view line) override;

  // The backup name for a rotation at `unix_ms` milliseconds since the epoch, in UTC.
  static std::string BackupName(std::string_view path, std::int64_t unix_ms);

 private:
  bool OpenExistingOrNew(std::uint64_t first_line_size);
  bool Rotate();
  void DropPartialLine(std::uint64_t written);
  bool OpenNew(unsigned mode);
  void UseFile(files::UniqueFd fd);
  void CloseFile();
  void RequestCleanUp();
  void CleanUpLoop();
  void RemoveOldBackups();

  const Options options_;
  std::string dir_;   // directory of the live file ("." when it has none)
  std::string stem_;  // "log"
  std::string ext_;   // ".txt"

  std::mutex mu_;  // guards the file, its size and the rotation
  files::UniqueFd fd_;
  std::uint64_t size_ = 0;

  std::mutex clean_mu_;         // guards the clean-up's hand-over state and the thread
  bool clean_pending_ = false;  // a clean-up is asked for and has not begun
  bool cleaning_ = false;       // the thread runs its loop
  std::thread cleaner_;
};

}  // namespace kartozweb::logging
