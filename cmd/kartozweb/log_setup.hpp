// Points the process logger at log.txt in the data directory.
#pragma once

namespace kartozweb::app {

// Main thread, before any other thread exists. When the data directory is unusable the
// logger stays on standard error. Either way, lines carry microseconds from here on.
void setUpLogging();

// setUpLogging again after CloseLogFile in the same run. The first writer trimmed the old
// backups, so this one starts no clean-up thread when it opens the file.
void ReopenLogFile();

// Whether the logger writes to log.txt (rather than to standard error).
bool LogFileInUse();

// Puts the logger back on standard error and closes the log file, waiting for its backup
// clean-up. For the end of main, once no other thread logs any more.
void CloseLogFile();

}  // namespace kartozweb::app
