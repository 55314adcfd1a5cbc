#include "cmd/kartozweb-doctor/tls_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "files/unique_fd.hpp"
#include "textform/concat.hpp"
#include "websocket/certificate_check.hpp"
#include "websocket/tls_floor.hpp"

namespace kartozweb::doctor {
namespace {

// A support desk waits for a report, not for a host that never answers.
constexpr int kTimeoutSeconds = 10;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

struct AddrInfoFree {
  void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};

// Everything the verify callback saw, kept on the SSL object's application data.
struct Verification {
  websocket::CertificateCheck first;  // the first problem, as the program reports it
  std::vector<int> errors;            // every problem, to tell chain from host name
};

int KeepGoing(int preverified, X509_STORE_CTX* ctx) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = static_cast<Verification*>(SSL_get_app_data(ssl));
  websocket::RecordVerification(seen->first, preverified != 0, ctx);
  if (preverified == 0) seen->errors.push_back(X509_STORE_CTX_get_error(ctx));
  // Finish the handshake whatever the verdict, to show the certificate; the verdict is
  // reported from `seen`.
  return 1;
}

bool IsHostError(int error) {
  return error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "unreadable";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "unreadable";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "unreadable";
  return buf;
}

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : textform::Concat("error ", code);
}

std::string HandshakeFailure(SSL* ssl, int ret, int saved_errno) {
  const int kind = SSL_get_error(ssl, ret);
  std::string reason = OpenSslErrorText();
  if (reason.empty() && kind == SSL_ERROR_SYSCALL) {
    reason = saved_errno != 0 ? std::generic_category().message(saved_errno)
                              : "the server closed the connection";
  }
  if (reason.empty()) reason = textform::Concat("SSL error ", kind);
  return reason;
}

Expected<files::UniqueFd, std::string> ConnectOne(const addrinfo* ai) {
  files::UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd) return Fail(std::generic_category().message(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    return Fail(std::generic_category().message(errno));
  }
  pollfd p{fd.get(), POLLOUT, 0};
  const int ready = ::poll(&p, 1, kTimeoutSeconds * 1000);
  if (ready == 0) return Fail(textform::Concat("no answer within ", kTimeoutSeconds, " s"));
  int err = 0;
  socklen_t len = sizeof err;
  if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(std::generic_category().message(err));
  // Back to blocking, with deadlines on every read and write of the handshake: without
  // them a silent server would hold the report for good.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  const timeval tv{kTimeoutSeconds, 0};
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Fail(textform::Concat("cannot set the socket's deadlines: ",
                                 std::generic_category().message(errno)));
  }
  return fd;
}

}  // namespace

Expected<files::UniqueFd, std::string> ConnectTcp(const websocket::Endpoint& endpoint) {
  const std::string where = websocket::JoinHostPort(endpoint.host, endpoint.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(textform::Concat("cannot resolve ", endpoint.host, ": ", ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  std::string last_error = "no address";
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ai);
    if (fd) return fd;
    last_error = fd.error();
  }
  return Fail(textform::Concat("cannot connect to ", where, ": ", last_error));
}

Expected<TlsReport, std::string> ProbeTls(const files::UniqueFd& socket,
                                          const websocket::Endpoint& endpoint) {
  const std::string where = websocket::JoinHostPort(endpoint.host, endpoint.port);
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: cannot create a TLS context: " + OpenSslErrorText());
  // The program's own floor, so that the probe refuses what the program would refuse.
  if (auto refused = websocket::ApplyTlsFloor(ctx.get())) return Fail(*refused);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Fail("tls: cannot load the trusted roots: " + OpenSslErrorText());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, KeepGoing);
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return Fail("tls: cannot create a TLS session: " + OpenSslErrorText());
  Verification seen;
  SSL_set_app_data(ssl.get(), &seen);
  if (SSL_set_fd(ssl.get(), socket.get()) != 1)
    return Fail("tls: cannot use the socket: " + OpenSslErrorText());
  if (auto refused = websocket::NameTlsPeer(ssl.get(), endpoint)) return Fail(*refused);
  errno = 0;
  const int ret = SSL_connect(ssl.get());
  if (ret != 1) {
    return Fail(textform::Concat("tls: handshake with ", where,
                                 " failed: ", HandshakeFailure(ssl.get(), ret, errno)));
  }

  TlsReport report;
  report.protocol = SSL_get_version(ssl.get());
  X509Ptr cert(SSL_get1_peer_certificate(ssl.get()));
  if (cert) {
    report.subject = NameText(X509_get_subject_name(cert.get()));
    report.issuer = NameText(X509_get_issuer_name(cert.get()));
    report.not_before = TimeText(X509_get0_notBefore(cert.get()));
    report.not_after = TimeText(X509_get0_notAfter(cert.get()));
  }
  for (int error : seen.errors) {
    std::string& slot = IsHostError(error) ? report.host_problem : report.chain_problem;
    if (slot.empty()) slot = X509_verify_cert_error_string(error);
  }
  if (!cert) report.chain_problem = "the server sent no certificate";
  if (!seen.errors.empty())
    report.program_failure = websocket::CertificateText(seen.first, endpoint.host);
  // A courtesy to the server: the report is complete whatever it answers.
  (void)SSL_shutdown(ssl.get());
  return report;
}

}  // namespace kartozweb::doctor
