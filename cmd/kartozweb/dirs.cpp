/*
 * Works out the configuration and data directories and creates them when they are missing. getDir
 * picks a base from the environment, JoinPath and CleanPath turn it into a tidy path by text
 * alone, and MakeDirs makes what does not exist yet. Because cleaning never consults the file
 * system, ".." after a symbolic link removes the link's name rather than following it.
 */
#include "cmd/kartozweb/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd/kartozweb/sys_error.hpp"

namespace kartozweb::app {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents. An existing directory (or a link to one) is
// accepted as it is; anything else in the way is an error.
Expected<std::string, std::string> MakeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path;
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, which needs no creating. Otherwise the
  // recursion climbs until it meets an existing path, then creates directories on the way back
  // down.
  if (slash != std::string::npos && slash > 0) {
    auto parent = MakeDirs(path.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved first, because the stat in IsDirectory may overwrite errno.
    int err = errno;
    // Someone else may have made it in the meantime.
    if (!IsDirectory(path)) return Fail(SysError("mkdir", path, err));
  }
  return path;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." parts of a relative path that cannot be resolved
  while (!path.empty()) {
    size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only an ordinary part can be taken away, not a kept "..". So "a/../../b" drops "a", keeps
      // the second ".." and gives "../b", while "/../b" gives "/b".
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  // CleanPath would turn an empty text into ".", so emptiness is returned as it is.
  return joined.empty() ? joined : CleanPath(joined);
}

Expected<std::string, std::string> getDir(const char* env_name, std::string_view home_suffix) {
  const char* env = std::getenv(env_name);
  std::string base;
  if (env != nullptr && *env != '\0') {
    base = env;
  } else {
    const char* home = std::getenv("HOME");
    // A null from getenv must become "" first, since a string_view cannot be built from a null
    // pointer.
    base = JoinPath({home != nullptr ? home : "", home_suffix});
  }
  return MakeDirs(JoinPath({base, kServiceDirName}));
}

Expected<std::string, std::string> getConfigDir() { return getDir("XDG_CONFIG_DIR", ".config/"); }

Expected<std::string, std::string> getDataDir() { return getDir("XDG_DATA_DIR", ".local/share/"); }

}  // namespace kartozweb::app
