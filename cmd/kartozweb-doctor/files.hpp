// Looking at the user's files without changing anything: the program's directories as it
// would resolve them (without creating them), file descriptions and read-only reads.
#pragma once

#include <string>

#include "errors/expected.hpp"

namespace kartozweb::doctor {

struct Locations {
  std::string config_dir;
  std::string data_dir;
};

// The program's directory rules (XDG_CONFIG_DIR / XDG_DATA_DIR, else HOME with
// ".config/" / ".local/share/", then the service directory), computed only: the program
// creates them, a diagnosis must not.
Locations ResolveLocations();

// "absent", or the type, owner and permission bits: "regular file, owner alice, mode 0600".
std::string DescribePath(const std::string& path);

bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsSymbolicLink(const std::string& path);

// The whole file (at most what the program reads), opened read-only and only when it is a
// regular file; the error is the system's ("open ...: Permission denied").
Expected<std::string, std::string> ReadReadOnly(const std::string& path);

}  // namespace kartozweb::doctor
