/*
 * Answers questions about paths for the other sections: where the program's directories are, what
 * lies at a path, and what a regular file contains. Nothing here creates or changes a file. Most
 * checks follow symbolic links, as the program does; IsSymbolicLink and the first look in
 * DescribePath do not, so that a link can be told from its target.
 */
#include "cmd/kartozweb-doctor/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cmd/kartozweb/dirs.hpp"
#include "cmd/kartozweb/file_io.hpp"
#include "cmd/kartozweb/sys_error.hpp"
#include "files/regular_file.hpp"
#include "textform/concat.hpp"

namespace kartozweb::doctor {
namespace {

std::string BaseDir(const char* env_name, std::string_view home_suffix) {
  const char* env = std::getenv(env_name);
  // An empty variable counts as unset. A directory named by the variable is taken as it is;
  // home_suffix is added only to HOME.
  if (env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  return app::JoinPath({home != nullptr ? home : "", home_suffix});
}

std::string ResolveDir(const char* env_name, std::string_view home_suffix) {
  return app::JoinPath({BaseDir(env_name, home_suffix), app::kServiceDirName});
}

std::string TypeName(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "unknown type";
}

std::string OwnerName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> strings{};
  // A user id without an entry gives 0 with `found` still null, so both are tested. The name lies
  // in the local buffer and is copied into the returned string. If the entry does not fit the
  // buffer, the call fails and the number is shown.
  if (::getpwuid_r(uid, &entry, strings.data(), strings.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return textform::Concat("uid ", static_cast<unsigned long>(uid));
}

// "0640": the permission bits with set-id and sticky, four octal digits.
std::string Mode(mode_t mode) {
  std::string digits(4, '0');
  unsigned bits = static_cast<unsigned>(mode & 07777);
  // Fills the digits from the right, three bits at a time: 04755 gives 5, 5, 7, then 4, so "4755".
  // The index is tested before it is decremented, which ends the loop at 0 although the type is
  // unsigned.
  for (std::size_t i = digits.size(); i-- > 0; bits >>= 3)
    digits[i] = static_cast<char>('0' + (bits & 7));
  return digits;
}

}  // namespace

Locations ResolveLocations() {
  return {ResolveDir("XDG_CONFIG_DIR", ".config/"), ResolveDir("XDG_DATA_DIR", ".local/share/")};
}

std::string DescribePath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Kept at once, because later calls may change errno.
    const int err = errno;
    if (err == ENOENT) return "absent";
    return app::SysError("lstat", path, err);
  }
  std::string text;
  if (S_ISLNK(st.st_mode)) {
    // The program follows links, so what matters is the target.
    text = "symbolic link to ";
    // Overwrites `st`, so the type, owner and mode below are the target's and not the link's.
    if (::stat(path.c_str(), &st) != 0) return text + "nothing (dangling)";
  }
  return textform::Concat(text, TypeName(st.st_mode), ", owner ", OwnerName(st.st_uid), ", mode ",
                          Mode(st.st_mode));
}

bool Exists(const std::string& path) {
  struct stat st {};
  // A dangling link gives false here, although DescribePath reports a link at the same path.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Expected<std::string, std::string> ReadReadOnly(const std::string& path) {
  // As the program opens its files: a FIFO or a device at the path must not hold the report.
  auto file = files::OpenRegular(path, O_RDONLY);
  if (!file) return Fail(app::SysError("open", path, file.error()));
  return app::ReadAll(file->get(), path);
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  // This needs lstat: stat would follow the link and never show the link type.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace kartozweb::doctor
