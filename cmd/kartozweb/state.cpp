#include "cmd/kartozweb/state.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

#include "cmd/kartozweb/dirs.hpp"
#include "cmd/kartozweb/file_io.hpp"
#include "cmd/kartozweb/sys_error.hpp"
#include "files/regular_file.hpp"
#include "json/json.hpp"
#include "logging/logger.hpp"
#include "textform/forms.hpp"

namespace kartozweb::app {
namespace {

// Matches without regard to ASCII letter case, so "uniqueid" and "UNIQUEID" count too; the length
// test comes first because the loop indexes both strings.
bool IsUniqueIdKey(std::string_view key) {
  constexpr std::string_view kName = "UniqueID";
  if (key.size() != kName.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(key[i]) != lower(kName[i])) return false;
  }
  return true;
}

bool FillFromSystem(Bytes& bytes) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so each round continues after those already
  // filled; a call interrupted by a signal is repeated.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// pwrite takes its own offset, so the file position left by earlier reading does not matter. If 20
// of 48 bytes are written, the next call writes the remaining 28 at offset 20.
void WriteAllAt(int fd, std::string_view data) {
  off_t offset = 0;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

}  // namespace

Expected<StateRecord, std::string> DecodeState(std::string_view text) {
  auto parsed = json::ParseFirst(text);
  if (!parsed) return Fail(std::move(parsed).error());
  StateRecord decoded;
  if (parsed->value.is_null()) return decoded;
  if (!parsed->value.is_object()) {
    return Fail("cannot read " + std::string(parsed->text.substr(0, 40)) + " as the state object");
  }
  for (const json::Member& member : json::ObjectMembers(parsed->text)) {
    if (!IsUniqueIdKey(member.key)) continue;
    auto id = json::ReadString(member.text);
    if (!id) return Fail("field " + member.key + ": " + id.error());
    if (id->has_value()) decoded.unique_id = std::move(**id);
  }
  return decoded;
}

std::string EncodeState(const StateRecord& s) {
  json::Writer writer;
  writer.BeginObject().Key("UniqueID").String(s.unique_id).EndObject();
  return writer.Take() + "\n";
}

std::string readState() {
  auto dir = getDataDir();
  if (!dir) {
    logging::Log("Failed to get data dir: ", dir.error(), "; using empty state");
    return {};
  }
  const std::string path = JoinPath({*dir, "state.json"});
  // Never through a symbolic link: the file is rewritten when it does not decode, and
  // that must not land on whatever file a link points to.
  auto opened = files::OpenRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened) {
    logging::Log("Failed to open state file: ", SysError("open", path, opened.error()),
                 "; using empty state");
    return {};
  }
  const files::UniqueFd file = std::move(*opened);
  auto text = ReadAll(file.get(), path);
  Expected<StateRecord, std::string> decoded =
      text ? DecodeState(*text) : Expected<StateRecord, std::string>(Fail(std::move(text).error()));
  if (decoded) return std::move(decoded->unique_id);

  logging::Log("Failed to read state file: ", decoded.error(), "; regenerating");
  StateRecord fresh{generateUniqueID()};
  // Best effort: the new identifier serves this run even if it cannot be stored. Written
  // from offset 0 even if truncation failed, since only the first value is ever read.
  if (::ftruncate(file.get(), 0) != 0) {
    // Nothing to do: the rewrite below still puts the new identifier first.
  }
  WriteAllAt(file.get(), EncodeState(fresh));
  return fresh.unique_id;
}

std::string generateUniqueID() {
  Bytes bytes(16);
  if (!FillFromSystem(bytes)) {
    using namespace std::chrono;
    const auto seed = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(generator());
  }
  return textform::Hex(bytes);
}

}  // namespace kartozweb::app
