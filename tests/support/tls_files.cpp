/*
 * Runs the certificate script once, on the first call of Get, and hands out the paths of what it
 * wrote. Trusted builds on Get and then points the process's environment at the CA.
 */
#include "tests/support/tls_files.hpp"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/process.hpp"

namespace kartozweb::testing {
namespace {

TlsFiles Make(const std::filesystem::path& dir) {
  std::string log = (dir / "make_ca.log").string();
  Process script =
      Process::Start({(SourceDir() / "tests/tools/make_ca.sh").string(), (dir / "tls").string()},
                     Process::Options{{}, log, {}});
  // The script's output goes to a log beside its target directory, so a failure can be reported
  // with its text.
  if (script.Wait() != 0) throw std::runtime_error("make_ca.sh failed: " + ReadFile(log));
  auto file = [&](const char* name) { return (dir / "tls" / name).string(); };
  TlsFiles f;
  f.dir = dir / "tls";
  f.ca = file("ca.pem");
  f.server_cert = file("server.pem");
  f.server_key = file("server.key");
  f.expired_cert = file("expired.pem");
  f.expired_key = file("expired.key");
  f.wrong_host_cert = file("wrong-host.pem");
  f.wrong_host_key = file("wrong-host.key");
  f.untrusted_cert = file("untrusted.pem");
  f.untrusted_key = file("untrusted.key");
  f.client_cert = file("client.pem");
  f.client_key = file("client.key");
  f.weak_rsa_cert = file("weak-rsa.pem");
  f.weak_rsa_key = file("weak-rsa.key");
  return f;
}

}  // namespace

const TlsFiles& TlsFiles::Get() {
  static const TempDir dir;  // removed at exit, with the keys in it
  // Built after dir and so destroyed before it. If Make throws, this stays uninitialised and the
  // next call runs the script again in the same directory.
  static const TlsFiles files = Make(dir.path());
  return files;
}

const TlsFiles& TlsFiles::Trusted() {
  const TlsFiles& files = Get();
  ::setenv("SSL_CERT_FILE", files.ca.c_str(), 1);
  return files;
}

}  // namespace kartozweb::testing
