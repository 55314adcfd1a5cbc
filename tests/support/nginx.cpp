/*
 * Starts a private nginx for a test from a generated configuration and offers its logs as text.
 * The constructor creates the directory, writes the file, starts the process and waits for the
 * port, in that order, so a constructed object is ready for connections.
 */
#include "tests/support/nginx.hpp"

#include <stdexcept>

namespace kartozweb::testing {

Nginx::Nginx(std::string_view http_content, std::uint16_t port) {
  const std::string prefix = prefix_.path().string();
  // nginx creates the last level of its temporary paths but not their parent, so tmp must exist
  // before it starts.
  std::filesystem::create_directories(prefix_.path() / "tmp");
  // Debian's build has its log and temporary paths under /var; every one is set here so
  // that nothing outside the prefix is touched. Two connections per proxied socket.
  std::string config =
      "master_process off;\n"
      "daemon off;\n"
      "pid " +
      prefix +
      "/nginx.pid;\n"
      "error_log " +
      prefix +
      "/error.log info;\n"
      "worker_rlimit_nofile 8192;\n"
      "events { worker_connections 4096; }\n"
      "http {\n"
      "  access_log " +
      prefix +
      "/access.log;\n"
      "  client_body_temp_path " +
      prefix +
      "/tmp/body;\n"
      "  proxy_temp_path " +
      prefix +
      "/tmp/proxy;\n"
      "  fastcgi_temp_path " +
      prefix +
      "/tmp/fastcgi;\n"
      "  uwsgi_temp_path " +
      prefix +
      "/tmp/uwsgi;\n"
      "  scgi_temp_path " +
      prefix + "/tmp/scgi;\n" + std::string(http_content) + "\n}\n";
  WriteFile(prefix_.path() / "nginx.conf", config);
  // -e covers messages logged before the error_log line of the configuration has been read.
  process_ = Process::Start({"/usr/sbin/nginx", "-e", prefix + "/error.log", "-p", prefix + "/",
                             "-c", prefix + "/nginx.conf"},
                            {.env = {}, .output_path = prefix + "/output.log", .working_dir = {}});
  if (!WaitForTcpPort(port, std::chrono::seconds(20))) {
    // Both texts are included because a start can fail before or after the error log is open.
    throw std::runtime_error("nginx does not listen on port " + std::to_string(port) + ": " +
                             ReadFile(prefix_.path() / "output.log") + ErrorLog());
  }
}

std::string Nginx::ErrorLog() const { return ReadFile(prefix_.path() / "error.log"); }
std::string Nginx::AccessLog() const { return ReadFile(prefix_.path() / "access.log"); }

int ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  int count = 0;
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa" and returns 2. `from` must not be empty,
  // since an empty string is found at each position and the loop would not end.
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
    ++count;
  }
  return count;
}

}  // namespace kartozweb::testing
