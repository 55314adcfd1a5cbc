/*
 * Loads the token secrets in two stages. ReadSecretsFile opens the file, checks its type,
 * permissions and size, and reads it; ParseSecrets then turns the text into a list. Each failure
 * ends the load with a message, so a caller gets a complete list of one or two secrets or none at
 * all.
 */
#include "relay/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/regular_file.hpp"
#include "textform/ascii.hpp"

namespace kartozweb::relay {
namespace {

constexpr std::size_t kMaxFileSize = std::size_t{64} * 1024;

}  // namespace

Expected<std::vector<std::string>, std::string> ParseSecrets(std::string_view text) {
  std::vector<std::string> secrets;
  int line_number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // With no newline left, `end` is npos and the rest of the text is the last line. Trimming '\r'
    // lets files with CRLF line ends work.
    std::string_view line = textform::Trim(text.substr(0, end), " \t\r");
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Skipped lines are counted too, so the number in an error matches the file as an editor shows
    // it.
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    // Measured after trimming, so spaces around a secret do not help it reach 32.
    if (line.size() < kMinSecretLength) {
      return Fail("line " + std::to_string(line_number) + ": a secret must be at least " +
                  std::to_string(kMinSecretLength) + " characters");
    }
    secrets.emplace_back(line);
  }
  if (secrets.empty()) return Fail(std::string("no secret"));
  if (secrets.size() > kMaxSecrets) return Fail(std::string("more than two secrets"));
  return secrets;
}

Expected<std::vector<std::string>, std::string> ReadSecretsFile(const std::string& path) {
  // Opened without waiting, so a FIFO at the path cannot hold start-up or a reload.
  auto opened = files::OpenRegular(path, O_RDONLY);
  if (!opened && opened.error() == files::Error::NotRegular) {
    return Fail("secrets file " + path + " is not a regular file");
  }
  if (!opened) return Fail("secrets file " + path + ": " + opened.error().message());
  const files::UniqueFd& fd = *opened;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the checks and the read concern the same file
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return Fail("secrets file " + path + ": " + std::generic_category().message(errno));
  // Reading by the group is permitted: mode 0640 passes, 0644 fails here and 0660 fails at the
  // next test.
  if ((st.st_mode & S_IRWXO) != 0)
    return Fail("secrets file " + path + " is accessible to others (chmod o-rwx)");
  if ((st.st_mode & S_IWGRP) != 0)
    return Fail("secrets file " + path + " is writable by its group (chmod g-w)");
  if (static_cast<std::size_t>(st.st_size) > kMaxFileSize)
    return Fail("secrets file " + path + " is too large");
  // The limit is applied again because the file may have grown since fstat.
  auto text = files::ReadAll(fd.get(), kMaxFileSize);
  if (!text && text.error() == files::Error::TooLarge)
    return Fail("secrets file " + path + " is too large");
  if (!text) return Fail("secrets file " + path + ": " + text.error().message());
  auto secrets = ParseSecrets(*text);
  if (!secrets) return Fail("secrets file " + path + ": " + secrets.error());
  return secrets;
}

}  // namespace kartozweb::relay
