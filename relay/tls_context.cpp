/*
 * Builds a TLS server context from a certificate chain and its key, or returns an error text and
 * no context, so a reload that fails here leaves the one in use untouched.
 */
#include "relay/tls_context.hpp"

#include <openssl/ssl.h>

namespace kartozweb::relay {

Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> MakeTlsContext(
    const TlsFileNames& files) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  // tls_server negotiates the version, so the floor has to be set separately.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  boost::system::error_code ec;
  context->use_certificate_chain_file(files.certificate_file, ec);
  if (ec) return Fail("certificate file " + files.certificate_file + ": " + ec.message());
  context->use_private_key_file(files.key_file, ssl::context::pem, ec);
  if (ec) return Fail("key file " + files.key_file + ": " + ec.message());
  // Compares the two loaded halves, so it must follow both loads.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return Fail("key file " + files.key_file + " does not match certificate " +
                files.certificate_file);
  }
  return context;
}

}  // namespace kartozweb::relay
