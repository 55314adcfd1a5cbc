/*
 * Wraps files::ReadAll so that its failures become text naming the path; a file over the limit
 * gets its own wording, which states the limit in bytes.
 */
#include "cmd/kartozweb/file_io.hpp"

#include "cmd/kartozweb/sys_error.hpp"
#include "files/regular_file.hpp"
#include "textform/concat.hpp"

namespace kartozweb::app {

Expected<std::string, std::string> ReadAll(int fd, const std::string& path, std::size_t limit) {
  auto text = files::ReadAll(fd, limit);
  if (text) return std::move(*text);
  if (text.error() == files::Error::TooLarge)
    return Fail(textform::Concat("read ", path, ": more than ", limit, " bytes"));
  return Fail(SysError("read", path, text.error()));
}

}  // namespace kartozweb::app
