/*
 * Hands out one verifying TLS client context, building it under a lock when no caller still holds
 * the previous one.
 */
#include "websocket/tls_client_context.hpp"

#include <mutex>

#include "textform/concat.hpp"
#include "websocket/tls_floor.hpp"

namespace kartozweb::websocket {
namespace {

namespace ssl = boost::asio::ssl;

Expected<std::shared_ptr<ssl::context>, std::string> BuildTlsClientContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return Fail(textform::Concat("tls: cannot load the trusted roots: ", ec.message()));
  // This covers the certificate chain only. The expected host differs per connection and is set on
  // each SSL object by NameTlsPeer, which is what lets the context be shared.
  context->set_verify_mode(ssl::verify_peer);
  if (auto refused = ApplyTlsFloor(context->native_handle())) return Fail(std::move(*refused));
  return context;
}

}  // namespace

Expected<std::shared_ptr<ssl::context>, std::string> SharedTlsClientContext() {
  static std::mutex mu;
  // Being weak, this does not itself keep the context alive.
  static std::weak_ptr<ssl::context> shared;
  // Held while a context is built, so that connections opening at once share the first.
  std::lock_guard lock(mu);
  if (std::shared_ptr<ssl::context> context = shared.lock()) return context;
  auto built = BuildTlsClientContext();
  if (built) shared = *built;
  return built;
}

}  // namespace kartozweb::websocket
