#include "sandbox/preload.hpp"

#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <ctime>

namespace kartozweb::sandbox {

void PreloadLazyLoads() {
  OPENSSL_init_ssl(
      OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
      nullptr);
  // A fetch activates the providers the configuration names. The first TLS context after
  // this reads no file (it fetches from those providers and seeds the random generator
  // with getrandom), so none is built and thrown away here: the program's own first
  // context pays that once.
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));

  // Looking a name up reads nsswitch.conf, hosts and gai.conf and loads the "hosts" modules
  // up to the one that answers; those after it are found under /usr, which stays readable.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", "443", &hints, &found) == 0) ::freeaddrinfo(found);

  ::tzset();
}

}  // namespace kartozweb::sandbox
