// Test aid: a throwaway CA and server certificates (tests/tools/make_ca.sh), made once per
// test binary in a temporary directory that lives until the binary exits.
#pragma once

#include <filesystem>
#include <string>

namespace kartozweb::testing {

struct TlsFiles {
  std::filesystem::path dir;
  std::string ca;                               // trust this one
  std::string server_cert, server_key;          // localhost, 127.0.0.1, ::1
  std::string expired_cert, expired_key;        // localhost, 127.0.0.1; expired
  std::string wrong_host_cert, wrong_host_key;  // other.example only
  std::string untrusted_cert, untrusted_key;    // localhost, 127.0.0.1; unknown CA
  std::string client_cert, client_key;          // a client certificate from the CA
  std::string weak_rsa_cert, weak_rsa_key;      // localhost, 127.0.0.1; 1024-bit RSA key

  // Makes the files on first use. Throws std::runtime_error when the script fails.
  static const TlsFiles& Get();

  // Makes this process trust `ca` (SSL_CERT_FILE). Call it while no connection threads
  // run, e.g. at the start of a test or in SetUpTestSuite: it changes the environment.
  static const TlsFiles& Trusted();
};

}  // namespace kartozweb::testing
